// The access store: the node's one document of access rules and postures,
// `access.json` in the `trust` directory under the home's `identity`.
//
// It holds a per-endpoint tier (rules and modes of each endpoint), a node tier
// covering every endpoint, postures captured per subnet, the optional switch
// `endpoints_can_grant_nodes`, and a legacy allow-list that every load turns
// into rules. Every user loads the whole document, works on its own copy and
// saves it whole; the save replaces the file atomically.
//
// A read or parse failure stays visible: the load gives an error and the
// lenient load an empty "husk" that refuses to be saved, so an unreadable
// document is never replaced by an empty one. A missing document is minted as
// the empty baseline (once per path and process), with a warning unless it is
// plainly a first boot. Only a JSON object is a store. Writers that change the
// store go through `update_access_store_at`, which holds the store's lock file
// from load to save so that concurrent writers lose no change.
//
// The functions are plain synchronous code, safe from any thread; the set of
// minted paths is process-wide and guarded by its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace kiv::access {

enum class Mode : std::uint8_t { Open, Closed };
enum class RuleDecision : std::uint8_t { Allow, Deny };
// Which sender origins a rule applies to.
enum class OriginQualifier : std::uint8_t { Any, User, Agent };
// How a rule came to be.
enum class Provenance : std::uint8_t { Manual, KnockApprove, CodeRedeem };
enum class SubjectKind : std::uint8_t { SenderEndpoint, Node, SubnetWildcard };

// Whom a rule is about: one sender endpoint (by id), every sender on one node
// (by node id) or every sender of one subnet (by name).
struct Subject {
  SubjectKind kind = SubjectKind::SenderEndpoint;
  std::string value;
  bool operator==(const Subject&) const = default;
};

// A posture: a blanket mode and modes of single surfaces.
struct Modes {
  std::optional<Mode> all;
  std::map<std::string, Mode> per_surface;  // written in ascending byte order
  bool empty() const { return !all && per_surface.empty(); }
  bool operator==(const Modes&) const = default;
};

struct AccessRule {
  Subject subject;
  std::vector<std::string> surfaces;  // empty covers every surface
  OriginQualifier origin = OriginQualifier::Any;
  Provenance provenance = Provenance::Manual;
  RuleDecision decision = RuleDecision::Allow;
  bool operator==(const AccessRule&) const = default;
};

struct EndpointAcl {
  std::string endpoint;
  std::vector<AccessRule> rules;
  Modes modes;
  bool operator==(const EndpointAcl&) const = default;
};

struct NodeAcl {
  std::vector<AccessRule> rules;
  Modes modes;
  bool operator==(const NodeAcl&) const = default;
};

struct CapturedSubnetModes {
  std::string subnet;
  Modes modes;
  bool operator==(const CapturedSubnetModes&) const = default;
};

// One row of the legacy allow-list.
struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
  bool operator==(const AccessEntry&) const = default;
};

// The access module's error. `Unreadable` is the load failure
// ("access store unreadable at <path>: <message>"); `Io` a failed save, whose
// text is its message as it stands.
struct Error {
  enum class Kind : std::uint8_t { Unreadable, Io };
  Kind kind = Kind::Unreadable;
  std::string path;
  std::string message;
  std::string text() const;
};
using AccessStoreError = Error;

enum class StoreBacking : std::uint8_t {
  Fresh,   // made in memory
  Loaded,  // read from its file
  Husk,    // the empty stand-in for a document that failed to load; never saved
};

struct AccessStore {
  std::uint32_t version = 0;
  std::vector<EndpointAcl> endpoints;
  NodeAcl node;
  std::vector<CapturedSubnetModes> captured_subnets;
  std::vector<AccessEntry> entries;
  std::optional<bool> endpoints_can_grant_nodes;
  // Not serialised.
  StoreBacking backing = StoreBacking::Fresh;
  std::optional<Error> husk_error;  // set exactly when backing is Husk
};

// Text of each enumeration word as stored ("open", "deny", "agent", ...).
std::string_view mode_word(Mode m);
std::string_view provenance_str(Provenance p);

// The empty store: version 0, backing Fresh.
AccessStore empty_access_store();

// The document text of a store as a save writes it (version 2, two-space
// indentation, no trailing line break).
std::string serialize_access_store(const AccessStore& store);
// Parses document text (the legacy conversion not yet applied); the error
// message is the parser's.
std::expected<AccessStore, std::string> parse_access_store(std::string_view text);

// The legacy conversion every load applies: entries become Node allow rules
// and a closed blanket on their endpoint; version becomes 2.
void migrate_legacy_entries(AccessStore& store);

// Writes the empty baseline at `path` (once per path and process) and prints
// ACCESS_STORE_MINTED, unless the write itself had to make the identity folder
// (the folder above the store's own): that is a first boot, with nothing to
// lose. Fails when this process minted the path before or the write fails.
std::expected<AccessStore, Error> mint_baseline_store(const std::filesystem::path& path);

// The node's path of `access.json` under the home.
std::filesystem::path access_path();

// Load: a missing file is minted; any other read or parse failure is an error.
std::expected<AccessStore, Error> load_access_store_from(const std::filesystem::path& path);
std::expected<AccessStore, Error> load_access_store();
// Lenient load: never fails; a failed load gives an empty husk carrying the error.
AccessStore load_or_husk_from(const std::filesystem::path& path);
AccessStore load_access_store_lenient();

// Save: refuses a husk (ACCESS_HUSK_UNWRITABLE), creates the parent
// directories and replaces the file atomically. The store is not changed.
std::expected<void, Error> save_access_store_to(const AccessStore& store, const std::filesystem::path& path);
std::expected<void, Error> save_access_store(const AccessStore& store);

// One read-modify-write under the store's lock file: load (strict), call
// `change`, and save when it returns true. Gives whether a save happened, or
// the load's or the save's error (nothing is written after a failed load).
std::expected<bool, Error> update_access_store_at(const std::filesystem::path& path,
                                                  const std::function<bool(AccessStore&)>& change);
std::expected<bool, Error> update_access_store(const std::function<bool(AccessStore&)>& change);

}  // namespace kiv::access

// The words of a posture, as every store writes them.
template <>
struct kiv::rec::Enum<kiv::access::Mode> {
  static constexpr std::array words = {std::pair{kiv::access::Mode::Open, std::string_view{"open"}},
                                       std::pair{kiv::access::Mode::Closed, std::string_view{"closed"}}};
};

// Session self-resolution and the local perch scan: which endpoint is the
// session running this command, and which endpoints this node holds.
//
// Resolution never asks the daemon, the network or git: it reads the
// environment (DAZ_SESSION_ID, KIV_AGENT_ID, KIV_ENDPOINT_ID, each counted
// only when set, valid UTF-8 and not empty, and used exactly as given), the
// perch tree and the process table, in that order, so `whoami` and the hook
// verbs can call it under a deadline. Nothing is cached; the only state is the
// one-time latch of the ambiguity notice ("SELF_DETECT_AMBIGUOUS:"), which is
// written at most once per process, from any thread.
//
// Also here: this node's id (`local_node_id` mints the node key when there
// is none; `node_identity_if_present` never does) and the hint for a person
// whose shell inherited an agent session's identity.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/proc.hpp"
#include "store/endpoint/info.hpp"

namespace kiv::selfres {

inline constexpr std::string_view kSessionIdVar = "DAZ_SESSION_ID";
inline constexpr std::string_view kAgentIdVar = "KIV_AGENT_ID";
inline constexpr std::string_view kEndpointIdVar = "KIV_ENDPOINT_ID";

// An endpoint id and a process its record names as its owner.
struct OwnerEntry {
  std::string id;
  proc::Pid pid = 0;
};

// One row of the local perch scan.
struct LocalPerch {
  std::string id;                      // the record's id; a corrupt record's directory name
  std::string state;                   // the record's state; "corrupt" when info.json exists but does not read
  std::optional<std::string> address;  // registered listener address
  bool ready = false;
  bool alive = false;
  bool unbound = false;
  bool operator==(const LocalPerch&) const = default;
};

// A nested child of an endpoint: a full perch, or only a companion custody
// record (its directory name).
struct NestedFull {
  LocalPerch row;
  std::filesystem::path dir;
};
using NestedPerch = std::variant<NestedFull, std::string>;

// The calling session's endpoint id, or none.
std::optional<std::string> resolve_self_perch();
// The endpoint owning the nearest owned ancestor process, or none.
std::optional<std::string> resolve_by_ancestry();
// The owner of the first ancestor (nearest first) that any entry claims: one
// id, or none when nothing claims one; several ids for one ancestor write the
// ambiguity notice and give none.
std::optional<std::string> match_ancestor_owner(std::span<const proc::Pid> ancestors,
                                                std::span<const OwnerEntry> owners);
// Writes the ambiguity notice unless this process already wrote one.
void warn_ambiguous_owner(proc::Pid pid, std::span<const std::string> ids);
// The notice's text (one line, no line break).
std::string ambiguous_owner_text(proc::Pid pid, std::span<const std::string> ids);

// The top-level perches, sorted by id byte by byte.
std::vector<LocalPerch> scan_local_perches();
LocalPerch perch_row(const std::filesystem::path& root, const std::filesystem::path& dir, const info::InfoJson& record);
std::vector<NestedPerch> nested_perches(std::string_view id);

// This node's id (64 lower-case hex digits), minting the node key when there
// is none; none when the key cannot be loaded.
std::optional<std::string> local_node_id();
// This node's id when the key file exists and loads; never creates a key.
std::optional<std::string> node_identity_if_present();
bool id_eq(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Why a shell carries an agent session's identity: the variable that holds
// it, or the hosted session (its id) that the process descends from.
struct InheritedVariable {
  std::string name;
};
struct InheritedAncestry {
  std::string session;
};
using InheritedCause = std::variant<InheritedVariable, InheritedAncestry>;
// The way out for a person whose shell inherited that identity.
std::string refuse_inherited_session_env(const InheritedCause& cause);

}  // namespace kiv::selfres

// The knock store: the node's ledger of requests for reach between endpoints
// and of the invitations that grant reach, `knocks.json` in the `trust`
// directory under the home's `identity`. Five lists: knocks (received ones
// and the sender's own copies), single-use knock codes, arrival rows for rate
// limiting, pre-authorisations of mutual knocks and codes, and the code
// redemptions served for other nodes.
//
// A missing document loads as the empty store; any other read or parse
// failure is a visible `Error`, and the caller must not save after it (the
// empty store of `load_knock_store_or_empty` serves read-only views only).
// Changing callers go through `update_knock_store_at`, which holds the store's
// lock file from load to save. Code texts are secrets: nothing here writes
// them to a notice or log. Store values are used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::knock {

enum class KnockState : std::uint8_t { Pending, Approved, Denied, Expired };
enum class TargetTier : std::uint8_t { Endpoint, Node };
enum class KnockProvenance : std::uint8_t { HandshakeStamped, RedeemMutualRequest };
enum class Directionality : std::uint8_t { OneWay, Mutual };
enum class CodeForm : std::uint8_t { Legacy, Sealed };
enum class PreAuthKey : std::uint8_t { Knock, Code };
enum class PreAuthSide : std::uint8_t { OpensOwnSide, RequestsReverse };

struct Knock {
  std::string id;
  std::string knocker;
  std::string knocker_node;
  std::string target;
  TargetTier tier = TargetTier::Endpoint;
  std::vector<std::string> surfaces;
  bool mutual = false;
  bool outbound = false;                   // the sender's own copy
  std::optional<std::string> target_node;  // outbound copy of a knock to another node
  std::optional<std::uint64_t> receipt_ms;
  bool as_user = false;
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  KnockState state = KnockState::Pending;
  std::optional<Directionality> answered;
  KnockProvenance provenance = KnockProvenance::HandshakeStamped;
  bool operator==(const Knock&) const = default;

  bool is_expired(std::uint64_t now) const { return now >= expires_ms; }
  bool is_remote() const { return target_node.has_value(); }
};

// A note about the redeemer that the minting endpoint wants recorded.
struct MonicImprint {
  std::string owner;
  std::string text;
  bool operator==(const MonicImprint&) const = default;
};

struct KnockCode {
  std::string code;  // the secret: hexadecimal digits
  std::string target;
  TargetTier tier = TargetTier::Endpoint;
  std::vector<std::string> surfaces;
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  std::optional<std::string> consumed_by;
  std::optional<MonicImprint> monic;
  Directionality directionality = Directionality::OneWay;
  CodeForm form = CodeForm::Legacy;
  bool admit_node = false;
  bool operator==(const KnockCode&) const = default;

  bool is_consumed() const { return consumed_by.has_value(); }
};

// Sealed codes are exactly 20 hexadecimal digits, legacy ones at least 32.
bool secret_is_well_formed(const KnockCode& code);

struct ArrivalRow {
  std::string node;
  std::uint64_t ts_ms = 0;
  bool operator==(const ArrivalRow&) const = default;
};

struct MutualPreAuth {
  PreAuthKey kind = PreAuthKey::Knock;
  std::string key_id;  // a knock id or a code text; read also as "knock_id"
  PreAuthSide side = PreAuthSide::OpensOwnSide;
  std::string owner;
  std::string subject;
  std::vector<std::string> surfaces;
  std::string answerer_node;
  bool consumed = false;
  bool operator==(const MutualPreAuth&) const = default;
};

struct ConsumedExchange {
  std::string code;
  std::string rec_id;
  std::string redeemer;
  std::string origin_node;
  bool reverse_requested = false;
  bool operator==(const ConsumedExchange&) const = default;
};

struct KnockStore {
  std::vector<Knock> knocks;
  std::vector<KnockCode> codes;
  std::vector<ArrivalRow> arrivals;
  std::vector<MutualPreAuth> pre_auths;
  std::vector<ConsumedExchange> consumed_exchanges;
  bool operator==(const KnockStore&) const = default;
};

// The knock module's error. `Unreadable` is the load failure, shown as
// "knock inbox at <path> could not be read (<message>) — pending knocks cannot
// be listed or answered until it is repaired"; `Io` a failed save.
struct Error {
  enum class Kind : std::uint8_t { Unreadable, Io };
  Kind kind = Kind::Unreadable;
  std::string path;
  std::string message;
  std::string text() const;
};
using KnockStoreError = Error;

std::string serialize_knock_store(const KnockStore& store);
std::expected<KnockStore, std::string> parse_knock_store(std::string_view text);

std::filesystem::path knocks_path();

// A missing file gives the empty store; every other failure is an error.
std::expected<KnockStore, Error> load_knock_store_from(const std::filesystem::path& path);
std::expected<KnockStore, Error> load_knock_store();
// For read-only views: any failure gives the empty store, which is never saved.
KnockStore load_knock_store_or_empty();

std::expected<void, Error> save_knock_store_to(const KnockStore& store, const std::filesystem::path& path);
std::expected<void, Error> save_knock_store(const KnockStore& store);

// One read-modify-write under the store's lock file: load, call `change`,
// save when it returns true. Gives whether a save happened, or the error.
std::expected<bool, Error> update_knock_store_at(const std::filesystem::path& path,
                                                 const std::function<bool(KnockStore&)>& change);
std::expected<bool, Error> update_knock_store(const std::function<bool(KnockStore&)>& change);

}  // namespace kiv::knock

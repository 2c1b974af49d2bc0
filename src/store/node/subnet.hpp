// The subnet store: the subnets this node belongs to, one SubnetRecord each,
// in identity/subnet.json.
//
// This module holds the record, its document, load, save and lookup, and the
// operations that make, rotate and re-declare records. Loading never fails: a
// missing document is the empty store; an unreadable or unparsable one is set
// aside as "<name>.corrupt-<ms>" with one notice (so the next save cannot
// wipe what it held) and reads as empty. The notice names the fault and
// where parsing stopped but quotes none of the document's values: any of
// them may be a seed.
// Saving writes the pretty document and replaces the file atomically.
//
// The record operations change a SubnetStore in memory only; a refused one
// leaves it unchanged. A SubnetStore is a snapshot its holder changes and
// saves: a change meant to last goes through `update_subnet_store`, which
// holds the document's lock file from its load to its save, so that the CLI,
// the daemon and the brain never lose each other's changes. Seeds are secrets:
// no error text or notice of this module carries one. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "store/trust/access.hpp"

namespace kiv::subnet {

using Mode = access::Mode;

// A member or admin seed: 20 secret bytes, written as 40 lower-case hex digits.
inline constexpr std::size_t kSeedBytes = 20;
using Seed = std::array<std::uint8_t, kSeedBytes>;

// A declaration of the subnet's posture seen but not yet adopted.
struct DeclaredSeen {
  Mode mode = Mode::Open;
  std::uint64_t seen_ms = 0;
  bool operator==(const DeclaredSeen&) const = default;
};

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> admin_seed_hex;
  std::optional<Mode> mode;
  std::optional<DeclaredSeen> declared_seen;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;
  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;
  bool operator==(const SubnetStore&) const = default;
};

struct SubnetError {
  enum class Kind { AlreadyExists, NotFound, StoreIo, ReservedName };
  Kind kind = Kind::StoreIo;
  std::string value;  // the name, or the underlying error's text

  std::string text() const;
  bool operator==(const SubnetError&) const = default;
};

// The seed of the epoch before the current one.
struct PreviousSeed {
  Seed seed{};
  std::uint64_t epoch = 0;
  bool operator==(const PreviousSeed&) const = default;
};

SubnetStore load_subnet_store();
SubnetStore load_subnet_store_from(const std::filesystem::path& path);
std::expected<void, SubnetError> save_subnet_store(const SubnetStore& store);
std::expected<void, SubnetError> save_subnet_store_to(const SubnetStore& store, const std::filesystem::path& path);

// The records in stored order.
const std::vector<SubnetRecord>& subnet_records_iter(const SubnetStore& store);
// The first record named exactly `name` (case-sensitive). The pointer
// borrows from `store` until its list next changes.
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);
// Removes every record named `name`; true when one was removed.
bool remove_subnet(SubnetStore& store, std::string_view name);

// One read-modify-write of the document at `path`, under its lock file: load,
// call `change`, and save when it returns true. A refusal from `change` is
// returned as it is and nothing is saved. True when the document was saved.
using SubnetChange = std::function<std::expected<bool, SubnetError>(SubnetStore&)>;
std::expected<bool, SubnetError> update_subnet_store_at(const std::filesystem::path& path, const SubnetChange& change);
std::expected<bool, SubnetError> update_subnet_store(const SubnetChange& change);

// A new subnet made on this node: fresh member and admin seeds, epoch 1, the
// creator's posture. ReservedName when the name holds ':', AlreadyExists when
// it is held; no seed is drawn then. Returns a copy of the appended record.
std::expected<SubnetRecord, SubnetError> create_subnet(SubnetStore& store, std::string_view name, Mode mode);
// A subnet joined from a peer, with the seeds and epoch it handed over. A
// subnet already held is refused with AlreadyExists and keeps its record: a
// peer never replaces what this node holds.
std::expected<SubnetRecord, SubnetError> add_joined_subnet(SubnetStore& store, std::string_view name,
                                                           const Seed& member_seed, std::uint64_t epoch,
                                                           const std::optional<Seed>& admin_seed,
                                                           std::optional<Mode> mode);

// Rotates the member seed: the current seed becomes the previous one (any
// older one is dropped), a fresh seed is drawn and the epoch rises by one;
// the admin seed is replaced only when `new_admin_seed` is given. At the
// largest epoch the rotation is refused (StoreIo "epoch exhausted for
// <name>"): wrapping to 0 would make every member ignore the new seed.
std::expected<SubnetRecord, SubnetError> rotate_subnet_seed(SubnetStore& store, std::string_view name,
                                                            const std::optional<Seed>& new_admin_seed);
// A peer's rotated member seed: taken only with an epoch strictly above the
// record's (true), otherwise nothing changes (false).
std::expected<bool, SubnetError> apply_seed_rotation(SubnetStore& store, std::string_view name, const Seed& seed,
                                                     std::uint64_t epoch);
// A peer's admin seed of `epoch`: ignored below the record's epoch; true when
// it replaced a different or absent admin seed. The epoch is never changed.
std::expected<bool, SubnetError> apply_admin_seed(SubnetStore& store, std::string_view name, const Seed& seed,
                                                  std::uint64_t epoch);

// The record's seeds, decoded; none when absent or not 40 hex digits. The
// previous seed is reported with epoch - 1, and is none at epoch 0.
std::optional<Seed> current_seed(const SubnetRecord& record);
std::optional<PreviousSeed> previous_seed(const SubnetRecord& record);
std::optional<Seed> admin_seed(const SubnetRecord& record);

// A fresh seed from the operating system's secure random source.
Seed generate_seed();
std::string encode_seed_hex(const Seed& seed);
// Exactly 40 hex digits of either case; anything else is none.
std::optional<Seed> decode_seed_hex(std::string_view text);

// Records a declaration of the subnet's posture seen at `now_ms`: pending
// while it differs from the adopted mode, cleared when it equals it. True
// when the pending declaration changed (the same one seen at another time
// counts as a change).
std::expected<bool, SubnetError> note_declared_mode(SubnetStore& store, std::string_view name, Mode mode,
                                                    std::uint64_t now_ms);
// Moves a pending declaration into the adopted mode and returns it; none when
// nothing was pending.
std::expected<std::optional<Mode>, SubnetError> adopt_declared_mode(SubnetStore& store, std::string_view name);

// The current time as decimal seconds since the Unix epoch; "0" before it.
std::string now_secs_text();

}  // namespace kiv::subnet

template <>
struct kiv::rec::Record<kiv::subnet::DeclaredSeen> {
  using T = kiv::subnet::DeclaredSeen;
  static constexpr std::string_view name = "DeclaredSeen";
  static constexpr auto fields =
      std::tuple{rec::field("mode", &T::mode), rec::field("seen_ms", &T::seen_ms).or_default()};
};

template <>
struct kiv::rec::Record<kiv::subnet::SubnetRecord> {
  using T = kiv::subnet::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr auto fields = std::tuple{rec::field("name", &T::name),
                                            rec::field("seed_hex", &T::seed_hex),
                                            rec::field("epoch", &T::epoch),
                                            rec::field("prev_seed_hex", &T::prev_seed_hex),
                                            rec::field("admin_seed_hex", &T::admin_seed_hex),
                                            rec::field("mode", &T::mode),
                                            rec::field("declared_seen", &T::declared_seen),
                                            rec::field("user", &T::user),
                                            rec::field("created", &T::created),
                                            rec::field("hide_new_endpoints", &T::hide_new_endpoints).or_default()};
};

template <>
struct kiv::rec::Record<kiv::subnet::SubnetStore> {
  using T = kiv::subnet::SubnetStore;
  static constexpr std::string_view name = "SubnetStore";
  static constexpr auto fields = std::tuple{rec::field("subnets", &T::subnets).or_default()};
};

// The roster: the member nodes of this node's subnets, one row per (subnet,
// node key), and the tombstones of pairs that were pruned or revoked; one
// document, identity/roster.json.
//
// Every node authors its own rows and advertises them; the others keep, per
// (subnet, key), the copy with the highest lease epoch. A row received from a
// peer replaces the held one only with a strictly higher epoch: on an equal
// or lower epoch the held row stays, whatever the other fields say. A
// tombstone does not remove its row; it only makes the pair no longer a live
// member, so a row that comes back through replication is never again taken
// for one. Subnet names and keys compare as exact bytes.
//
// The row's `address` is the networking layer's record, carried through
// unread: an object keeps its members in the order read.
//
// Loading never fails: a missing document is the empty roster; an unreadable
// or unparsable one is set aside as "<name>.corrupt-<ms>" with one notice and
// reads as empty. Saving writes the pretty document and replaces the file
// atomically. A caller that loads, changes and saves holds
// `storedoc::lock_document` of the path from its load to its save, so that
// two writers cannot lose each other's change. A RosterStore is a snapshot
// its holder changes and saves. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace kiv::roster {

struct RosterEntry {
  std::string pubkey_hex;  // the member's node identity; not checked here
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<nlohmann::ordered_json> address;
  std::string last_seen;  // whole seconds since the Unix epoch, as the author wrote it
  std::uint64_t lease_epoch = 0;
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // whole seconds since the Unix epoch
  bool operator==(const Tombstone&) const = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;    // in the order each (subnet, key) first arrived
  std::vector<Tombstone> tombstones;   // in the order written
  bool operator==(const RosterStore&) const = default;
};

// A save that failed: the underlying error's text.
struct RosterError {
  std::string value;
  // "roster store io: <underlying text>"
  std::string text() const;
};

enum class MergeOutcome { Inserted, Updated, Unchanged };

RosterStore load_roster();
RosterStore load_roster_from(const std::filesystem::path& path);
std::expected<void, RosterError> save_roster(const RosterStore& store);
std::expected<void, RosterError> save_roster_to(const RosterStore& store, const std::filesystem::path& path);
RosterStore empty_roster_store();

// The members in list order.
const std::vector<RosterEntry>& roster_members_iter(const RosterStore& store);

// The members of `subnet`, in list order, read lazily from `store` (which
// must outlive the view).
inline auto members_in_subnet(const RosterStore& store, std::string subnet) {
  return store.members |
         std::views::filter([subnet = std::move(subnet)](const RosterEntry& e) { return e.subnet == subnet; });
}

// Copies of the members and of the tombstones of `subnet`, each in list order.
struct SubnetSnapshot {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  bool operator==(const SubnetSnapshot&) const = default;
};
SubnetSnapshot subnet_snapshot(const RosterStore& store, std::string_view subnet);

// The first row of (subnet, key), or nullptr; the pointer lives until the
// store changes.
const RosterEntry* find_member(const RosterStore& store, std::string_view subnet, std::string_view key);
bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view key);
// A row exists and its pair is not tombstoned.
bool is_live_member(const RosterStore& store, std::string_view subnet, std::string_view key);
// Some row carries `key` and its own (subnet, key) is not tombstoned.
bool any_member_matches(const RosterStore& store, std::string_view key);
// The highest lease epoch of the key's rows in any subnet, tombstoned ones
// included; 0 when it has none.
std::uint64_t highest_lease_epoch(const RosterStore& store, std::string_view key);

// Stores a row this node authors or was handed in a ceremony: it replaces the
// first row of (subnet, key) in its place, whatever the epochs, or is
// appended.
void upsert_member(RosterStore& store, std::string_view subnet, std::string_view key, std::string_view label,
                   std::string_view machine_id, std::optional<nlohmann::ordered_json> address,
                   std::string_view last_seen, std::uint64_t lease_epoch);
// Takes a row received from a peer (see above). Tombstones are not looked at:
// a caller that must not revive a removed member asks `is_tombstoned`.
MergeOutcome merge_member(RosterStore& store, RosterEntry received);

// Appends a tombstone unless the pair already has one (the first stamp stays).
void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view key, std::string_view stamp);
// Removes every tombstone of the pair; true when one was removed.
bool remove_tombstone(RosterStore& store, std::string_view subnet, std::string_view key);

}  // namespace kiv::roster

template <>
struct kiv::rec::Record<kiv::roster::RosterEntry> {
  using T = kiv::roster::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr auto fields = std::tuple{rec::field("pubkey_hex", &T::pubkey_hex),
                                            rec::field("subnet", &T::subnet),
                                            rec::field("label", &T::label),
                                            rec::field("machine_id", &T::machine_id),
                                            rec::field("address", &T::address),
                                            rec::field("last_seen", &T::last_seen),
                                            rec::field("lease_epoch", &T::lease_epoch)};
};

template <>
struct kiv::rec::Record<kiv::roster::Tombstone> {
  using T = kiv::roster::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto fields = std::tuple{
      rec::field("pubkey_hex", &T::pubkey_hex), rec::field("subnet", &T::subnet), rec::field("stamp", &T::stamp)};
};

template <>
struct kiv::rec::Record<kiv::roster::RosterStore> {
  using T = kiv::roster::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr auto fields = std::tuple{rec::field("members", &T::members).or_default(),
                                            rec::field("tombstones", &T::tombstones).or_default()};
};

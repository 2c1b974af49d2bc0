#include "store/node/roster.hpp"

#include <algorithm>

#include "store/mechanics/storedoc.hpp"
#include "store/node/perch.hpp"

namespace kiv::roster {

namespace {

bool same_pair(std::string_view subnet, std::string_view key, std::string_view other_subnet,
               std::string_view other_key) {
  return subnet == other_subnet && key == other_key;
}

RosterEntry* find_member_mut(RosterStore& store, std::string_view subnet, std::string_view key) {
  for (auto& e : store.members) {
    if (same_pair(e.subnet, e.pubkey_hex, subnet, key)) return &e;
  }
  return nullptr;
}

}  // namespace

std::string RosterError::text() const { return "roster store io: " + value; }

RosterStore load_roster_from(const std::filesystem::path& path) { return storedoc::load<RosterStore>(path); }

RosterStore load_roster() { return load_roster_from(perch::roster_path()); }

std::expected<void, RosterError> save_roster_to(const RosterStore& store, const std::filesystem::path& path) {
  if (auto r = storedoc::save(store, path); !r) return std::unexpected(RosterError{r.error().text()});
  return {};
}

std::expected<void, RosterError> save_roster(const RosterStore& store) {
  return save_roster_to(store, perch::roster_path());
}

RosterStore empty_roster_store() { return {}; }

const std::vector<RosterEntry>& roster_members_iter(const RosterStore& store) { return store.members; }

SubnetSnapshot subnet_snapshot(const RosterStore& store, std::string_view subnet) {
  SubnetSnapshot out;
  for (const auto& e : store.members) {
    if (e.subnet == subnet) out.members.push_back(e);
  }
  for (const auto& t : store.tombstones) {
    if (t.subnet == subnet) out.tombstones.push_back(t);
  }
  return out;
}

const RosterEntry* find_member(const RosterStore& store, std::string_view subnet, std::string_view key) {
  for (const auto& e : store.members) {
    if (same_pair(e.subnet, e.pubkey_hex, subnet, key)) return &e;
  }
  return nullptr;
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view key) {
  return std::ranges::any_of(store.tombstones,
                             [&](const Tombstone& t) { return same_pair(t.subnet, t.pubkey_hex, subnet, key); });
}

bool is_live_member(const RosterStore& store, std::string_view subnet, std::string_view key) {
  return find_member(store, subnet, key) != nullptr && !is_tombstoned(store, subnet, key);
}

bool any_member_matches(const RosterStore& store, std::string_view key) {
  return std::ranges::any_of(store.members, [&](const RosterEntry& e) {
    return e.pubkey_hex == key && !is_tombstoned(store, e.subnet, key);
  });
}

std::uint64_t highest_lease_epoch(const RosterStore& store, std::string_view key) {
  std::uint64_t best = 0;
  for (const auto& e : store.members) {
    if (e.pubkey_hex == key) best = std::max(best, e.lease_epoch);
  }
  return best;
}

void upsert_member(RosterStore& store, std::string_view subnet, std::string_view key, std::string_view label,
                   std::string_view machine_id, std::optional<nlohmann::ordered_json> address,
                   std::string_view last_seen, std::uint64_t lease_epoch) {
  RosterEntry row{std::string(key),       std::string(subnet),    std::string(label), std::string(machine_id),
                  std::move(address),     std::string(last_seen), lease_epoch};
  if (auto* held = find_member_mut(store, subnet, key)) {
    *held = std::move(row);
  } else {
    store.members.push_back(std::move(row));
  }
}

MergeOutcome merge_member(RosterStore& store, RosterEntry received) {
  auto* held = find_member_mut(store, received.subnet, received.pubkey_hex);
  if (held == nullptr) {
    store.members.push_back(std::move(received));
    return MergeOutcome::Inserted;
  }
  // Only a newer version of the row displaces the held one; a peer repeating
  // the same epoch with other contents cannot rewrite what we hold.
  if (received.lease_epoch > held->lease_epoch) {
    *held = std::move(received);
    return MergeOutcome::Updated;
  }
  return MergeOutcome::Unchanged;
}

void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view key, std::string_view stamp) {
  if (is_tombstoned(store, subnet, key)) return;
  store.tombstones.push_back(Tombstone{std::string(key), std::string(subnet), std::string(stamp)});
}

bool remove_tombstone(RosterStore& store, std::string_view subnet, std::string_view key) {
  auto removed = std::erase_if(
      store.tombstones, [&](const Tombstone& t) { return same_pair(t.subnet, t.pubkey_hex, subnet, key); });
  return removed > 0;
}

}  // namespace kiv::roster

#include "store/node/rotation.hpp"

#include <algorithm>

#include "store/mechanics/storedoc.hpp"
#include "store/node/perch.hpp"

namespace kiv::rotation {

RotationPending load_rotation_pending_from(const std::filesystem::path& path) {
  // A value the reader would quote may be a parked admin seed.
  return storedoc::load_holding_secrets<RotationPending>(path);
}

RotationPending load_rotation_pending() { return load_rotation_pending_from(perch::rotation_pending_path()); }

std::expected<void, Error> save_rotation_pending_to(const RotationPending& set, const std::filesystem::path& path) {
  return storedoc::save(set, path);
}

std::expected<void, Error> save_rotation_pending(const RotationPending& set) {
  return save_rotation_pending_to(set, perch::rotation_pending_path());
}

std::expected<bool, Error> update_rotation_pending_at(const std::filesystem::path& path, const RotationChange& change) {
  auto lock = storedoc::lock_document(path);
  if (!lock) return std::unexpected(lock.error());
  RotationPending set = load_rotation_pending_from(path);
  if (!change(set)) return false;
  if (auto saved = save_rotation_pending_to(set, path); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, Error> update_rotation_pending(const RotationChange& change) {
  return update_rotation_pending_at(perch::rotation_pending_path(), change);
}

void schedule_revocation(RotationPending& set, std::string_view subnet, const std::vector<std::string>& revokees,
                         std::uint64_t deadline_ms) {
  auto [it, opened] = set.subnets.try_emplace(std::string(subnet), PendingRotation{deadline_ms, {}, std::nullopt});
  PendingRotation& window = it->second;
  // A later revocation never extends an open window; an earlier (forced) one
  // pulls it in.
  window.deadline_ms = std::min(window.deadline_ms, deadline_ms);
  for (const auto& id : revokees) {
    if (std::ranges::find(window.revokees, id) == window.revokees.end()) window.revokees.push_back(id);
  }
}

bool stage_pending_admin_seed(RotationPending& set, std::string_view subnet, const subnet::Seed& admin_seed) {
  auto it = set.subnets.find(std::string(subnet));
  if (it == set.subnets.end()) return false;
  if (!it->second.pending_admin_hex) it->second.pending_admin_hex = subnet::encode_seed_hex(admin_seed);
  return true;
}

bool take_pending_rotation(RotationPending& set, std::string_view subnet) {
  return set.subnets.erase(std::string(subnet)) > 0;
}

std::optional<subnet::Seed> pending_admin_seed(const RotationPending& set, std::string_view subnet) {
  auto it = set.subnets.find(std::string(subnet));
  if (it == set.subnets.end() || !it->second.pending_admin_hex) return std::nullopt;
  return subnet::decode_seed_hex(*it->second.pending_admin_hex);
}

std::vector<std::string> due_subnets(const RotationPending& set, std::uint64_t now_ms) {
  std::vector<std::string> due;
  for (const auto& [name, window] : set.subnets) {
    if (window.deadline_ms <= now_ms) due.push_back(name);
  }
  return due;
}

}  // namespace kiv::rotation

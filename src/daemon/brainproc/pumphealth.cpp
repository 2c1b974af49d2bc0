#include "daemon/brainproc/pumphealth.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"

namespace kiv::brainproc {

namespace fs = std::filesystem;

namespace {

NodeIds sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool contains(const NodeIds& set, std::string_view id) { return std::binary_search(set.begin(), set.end(), id); }

}  // namespace

PumpHealth PumpHealth::load(const fs::path& path) {
  auto text = fileio::read_file(path);
  if (!text) return {};
  auto health = rec::read<PumpHealth>(*text);
  if (!health) return {};
  // Sets are ordered collections, whatever order the file lists them in.
  for (NodeIds* set : {&health->connected, &health->targets, &health->node_offline}) {
    *set = sorted_unique(std::move(*set));
  }
  return std::move(*health);
}

void PumpHealth::save(const fs::path& path) const {
  if (!homedir::create_dirs(path.parent_path())) return;
  (void)fileio::write_file(path, rec::write_pretty(*this));
}

void PumpHealth::recount_live() {
  live_peers = static_cast<std::uint64_t>(
      std::count_if(connected.begin(), connected.end(), [&](const std::string& id) { return contains(targets, id); }));
}

void PumpHealth::set_connected(const std::vector<std::string>& ids) {
  connected = sorted_unique(ids);
  recount_live();
}

void PumpHealth::refresh_windows(std::uint64_t now_ms) {
  recount_live();
  const auto failing_target = [&](const std::string& id) { return failing.contains(id); };
  const bool all_fail = !targets.empty() && live_peers == 0 && std::all_of(targets.begin(), targets.end(), failing_target);
  const bool any_fail = !targets.empty() && std::any_of(targets.begin(), targets.end(), failing_target);
  // A window keeps the start of the current spell.
  all_fail_since_ms = all_fail ? std::optional(all_fail_since_ms.value_or(now_ms)) : std::nullopt;
  any_fail_since_ms = any_fail ? std::optional(any_fail_since_ms.value_or(now_ms)) : std::nullopt;
}

void PumpHealth::record_dial_ok(std::string_view node, const std::vector<std::string>& connected_ids,
                                std::uint64_t now_ms) {
  failing.erase(std::string(node));
  set_connected(connected_ids);
  last_dial_ok_ms = now_ms;
  refresh_windows(now_ms);
}

bool PumpHealth::record_failure(std::string_view node, std::string_view reason,
                                const std::vector<std::string>& connected_ids, std::uint64_t now_ms) {
  set_connected(connected_ids);
  auto [at, inserted] = failing.try_emplace(std::string(node), reason);
  const bool changed = inserted || at->second != reason;
  at->second = std::string(reason);
  refresh_windows(now_ms);
  return changed;
}

void PumpHealth::set_targets(const std::vector<std::string>& ids, std::uint64_t now_ms) {
  targets = sorted_unique(ids);
  peers_total = targets.size();
  std::erase_if(failing, [&](const auto& entry) { return !contains(targets, entry.first); });
  std::erase_if(node_offline, [&](const std::string& id) { return !contains(targets, id); });
  refresh_windows(now_ms);
}

void PumpHealth::note_registry_admit(std::optional<std::uint64_t> admit_ms) {
  if (!admit_ms) return;
  last_registry_admit_ms = std::max(last_registry_admit_ms.value_or(*admit_ms), *admit_ms);
}

void PumpHealth::set_node_offline(const std::vector<std::string>& ids, std::uint64_t now_ms) {
  NodeIds offline;
  for (const std::string& id : ids) {
    if (contains(targets, id)) offline.push_back(id);
  }
  node_offline = sorted_unique(std::move(offline));
  node_offline_at_ms = now_ms;
}

std::string PumpHealth::dominant_stage() const {
  std::map<std::string, std::size_t> counts;
  for (const auto& [node, reason] : failing) ++counts[reason];
  std::string best = "unknown";
  std::size_t best_count = 0;
  // Ascending order with >=: among equal counts the last reason wins.
  for (const auto& [reason, n] : counts) {
    if (n >= best_count) {
      best = reason;
      best_count = n;
    }
  }
  return best;
}

fs::path pump_health_path(const fs::path& heartbeat_path) {
  return fs::path(heartbeat_path).replace_filename("pump-health.json");
}

std::string dial_failure_stage(std::optional<std::string_view> error_text) {
  constexpr std::string_view kPrefix = "stage=";
  const std::string_view text = error_text.value_or("");
  if (!text.starts_with(kPrefix)) return "unknown";
  const std::string_view rest = text.substr(kPrefix.size());
  return std::string(rest.substr(0, rest.find_first_of(": ")));
}

std::string_view verdict_word(PeerHealthVerdict::State state) {
  using State = PeerHealthVerdict::State;
  switch (state) {
    case State::Idle:
      return "idle";
    case State::Healthy:
      return "healthy";
    case State::Connecting:
      return "connecting";
    case State::Degraded:
      return "degraded";
    case State::DegradedPartial:
      return "degraded-partial";
    case State::PeersAbsent:
      return "peers-absent";
  }
  return "idle";
}

PeerHealthVerdict pump_health_verdict(const PumpHealth& h) {
  using State = PeerHealthVerdict::State;
  auto failing = [&](State state, std::optional<std::uint64_t> since) {
    return PeerHealthVerdict{state, h.failing.size(), h.targets.size(), h.dominant_stage(), since};
  };
  if (h.targets.empty()) return {State::Idle};
  const bool registry_accounts =
      !h.failing.empty() && h.node_offline_at_ms && h.last_registry_admit_ms &&
      (*h.node_offline_at_ms > *h.last_registry_admit_ms ? *h.node_offline_at_ms - *h.last_registry_admit_ms : 0) <=
          kRegistryFreshMs &&
      std::all_of(h.failing.begin(), h.failing.end(),
                  [&](const auto& entry) { return contains(h.node_offline, entry.first); });
  if (registry_accounts && (h.all_fail_since_ms || h.live_peers > 0)) {
    return failing(State::PeersAbsent, h.any_fail_since_ms);
  }
  if (h.all_fail_since_ms) return failing(State::Degraded, h.all_fail_since_ms);
  if (h.live_peers == 0) return {State::Connecting};
  if (h.failing.empty()) return {State::Healthy};
  return failing(State::DegradedPartial, h.any_fail_since_ms);
}

}  // namespace kiv::brainproc

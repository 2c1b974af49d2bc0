#include "daemon/broker/status.hpp"

#include <algorithm>
#include <atomic>

#include "daemon/brainproc/generation.hpp"
#include "daemon/broker/host/detach.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"
#include "store/trust/access_admit.hpp"
#include "store/node/empower.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::broker {

namespace {

std::atomic<std::uint64_t> g_stall_evicts{0};
std::atomic<std::uint64_t> g_last_stall_evict_ms{0};

template <class R>
void reply(const Request& request, std::string_view kind, const R& record) {
  send_envelope(request.writer, catalogue::envelope(kind, record));
}

// One row of the listing as taken under the table lock, then completed under
// the session's own lock.
struct Snapshot {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::string adapter;
  std::optional<std::uint32_t> pid;
  std::uint64_t spawned_ms_ago = 0;
  std::shared_ptr<host::SessionOutput> output;
  std::uint64_t stamp_gen = 0;
  std::uint64_t resume_seq = 0;
  LiveAttach live;
};

std::vector<Snapshot> take_rows(BrokerState& state) {
  const auto now = Clock::now();
  std::vector<Snapshot> rows;
  std::lock_guard table(state.sessions->mu);
  rows.reserve(state.sessions->rows.size());
  for (const auto& [id, row] : state.sessions->rows) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - row.spawned_at).count();
    rows.push_back(Snapshot{.session_id = id,
                            .endpoint = row.endpoint,
                            .adapter = row.adapter,
                            .pid = row.pid,
                            .spawned_ms_ago = static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0)),
                            .output = row.output});
  }
  return rows;
}

void read_attach(BrokerState& state, Snapshot& row) {
  // The generation is read before the attach values: a session that ends
  // after this read advances it, and the stamping then refuses the values.
  if (!row.endpoint.empty())
    row.stamp_gen = state.resume_records->get(row.endpoint)->stamp_gen.load(std::memory_order_acquire);
  const host::AttachValues values = host::session_attach_values(*row.output);
  row.resume_seq = values.resume_seq;
  row.live = LiveAttach{values.controller_by, values.controlled, values.viewer_count};
}

// Drops the empowerments of the engine room's current session (the one its
// info.json records); other endpoints have none to drop.
void drop_engine_room_empowerments(std::string_view endpoint, const info::InfoJson& record) {
  if (endpoint != access::kEngineRoomId || record.session_id.empty()) return;
  if (auto dropped = empower::remove_session_empowerments(record.session_id); !dropped)
    emit::emit_line("ENGINE_ROOM_AUTHORITY_UNDROPPED:" + std::string(endpoint) + ": " + dropped.error().text());
}

}  // namespace

std::pair<bool, bool> attach_changes(const std::optional<std::string>& recorded_driven_by, bool recorded_controlled,
                                     std::optional<std::uint32_t> recorded_viewer_count, const LiveAttach& live) {
  const bool control = recorded_driven_by != live.controller_by || recorded_controlled != live.controlled;
  const bool viewers = recorded_viewer_count.value_or(0) != live.viewer_count;
  return {control, viewers};
}

bool stamp_attach_state(BrokerState& state, const std::string& endpoint, const LiveAttach& live,
                        std::uint64_t snapshot_gen) {
  if (endpoint.empty()) return false;
  auto record = state.resume_records->get(endpoint);
  std::lock_guard hold(record->mu);
  if (record->stamp_gen.load() != snapshot_gen) {
    emit::emit_line("STAMP_STALE_SKIP:" + endpoint + ": pre-reap sessions snapshot refused (stamp gen advanced)");
    return false;
  }
  auto dir = perch::perch_dir(endpoint);
  if (!dir) return false;
  auto recorded = info::read_info_json(*dir);
  if (!recorded) return false;
  const auto [control, viewers] =
      attach_changes(recorded->driven_by, recorded->controlled, recorded->viewer_count, live);
  if (control) {
    (void)info::set_driven_by(*dir, live.controller_by);
    (void)info::set_controlled(*dir, live.controlled);
    if (!live.controlled) drop_engine_room_empowerments(endpoint, *recorded);
  }
  if (viewers) (void)info::set_viewer_count(*dir, live.viewer_count);
  return true;
}

std::vector<std::string> bringing_up_list(BrokerState& state, Clock::time_point now) {
  std::vector<std::string> ids;
  std::lock_guard lock(state.bringing_up_mu);
  for (const auto& [endpoint, deadline] : state.bringing_up)
    if (deadline > now) ids.push_back(endpoint);
  return ids;
}

Outcome handle_sessions(const Request& request) {
  BrokerState& state = request.state;
  auto rows = take_rows(state);
  for (Snapshot& row : rows) read_attach(state, row);
  for (const Snapshot& row : rows) stamp_attach_state(state, row.endpoint, row.live, row.stamp_gen);
  catalogue::SessionsReply listing;
  listing.sessions.reserve(rows.size());
  for (Snapshot& row : rows) {
    listing.sessions.push_back(catalogue::SessionInfo{.session_id = row.session_id,
                                                .endpoint = std::move(row.endpoint),
                                                .resume_seq = row.resume_seq,
                                                .controller_by = std::move(row.live.controller_by),
                                                .pid = row.pid,
                                                .adapter = std::move(row.adapter),
                                                .spawned_ms_ago = row.spawned_ms_ago});
  }
  listing.bringing_up = bringing_up_list(state, Clock::now());
  reply(request, catalogue::kind::sessions_reply, listing);
  return {};
}

Outcome handle_net_status(const Request& request) {
  // No network host in this build: the node reports itself net-less.
  reply(request, catalogue::kind::net_status_reply, catalogue::NetStatusReply{.enabled = false, .addr = nullptr});
  return {};
}

Outcome handle_broker_image(const Request& request) {
  reply(request, catalogue::kind::broker_image_reply, catalogue::BrokerImageReply{std::string(KIV_VERSION)});
  return {};
}

bool generation_matches(std::uint64_t announced, std::optional<std::uint64_t> current) {
  return current && *current == announced;
}

std::optional<std::string> current_image_version(const std::optional<CoordinatorImage>& stored,
                                                 std::optional<std::uint64_t> current) {
  if (!stored || !generation_matches(stored->generation, current)) return std::nullopt;
  return stored->version;
}

Outcome handle_coordinator_image_announce(const Request& request) {
  const auto current = brainproc::current_generation();
  auto announce = catalogue::read<catalogue::CoordinatorImageAnnounce>(request.envelope.payload);
  bool accepted = false;
  // Only the brain the supervisor runs now may record its image.
  if (announce && generation_matches(announce->generation, current)) {
    std::lock_guard lock(request.state.image_mu);
    request.state.coordinator_image = CoordinatorImage{std::move(announce->version), announce->generation};
    accepted = true;
  }
  reply(request, catalogue::kind::coordinator_image_announce_reply, catalogue::CoordinatorImageAnnounceReply{accepted});
  return {};
}

Outcome handle_coordinator_image(const Request& request) {
  std::optional<std::string> version;
  {
    std::lock_guard lock(request.state.image_mu);
    version = current_image_version(request.state.coordinator_image, brainproc::current_generation());
  }
  reply(request, catalogue::kind::coordinator_image_reply, catalogue::CoordinatorImageReply{std::move(version)});
  return {};
}

std::pair<std::uint64_t, std::uint64_t> stall_evict_stats() {
  return {g_stall_evicts.load(std::memory_order_relaxed), g_last_stall_evict_ms.load(std::memory_order_relaxed)};
}

void count_stall_evict(std::uint64_t at_ms) {
  g_stall_evicts.fetch_add(1, std::memory_order_relaxed);
  g_last_stall_evict_ms.store(at_ms, std::memory_order_relaxed);
}

Outcome handle_stall_evicts(const Request& request) {
  const auto [count, last_ms] = stall_evict_stats();
  reply(request, catalogue::kind::stall_evicts_reply, catalogue::StallEvictsReply{count, last_ms});
  return {};
}

Outcome handle_brain_restart(const Request& request) {
  auto flag = request.state.brain_restart.get();
  // The supervisor sees the flag on its next poll; the reply does not wait for it.
  if (flag) flag->store(true);
  reply(request, catalogue::kind::brain_restarted, catalogue::BrainRestarted{flag != nullptr});
  return {};
}

}  // namespace kiv::broker

#include "daemon/broker/spawn.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/broker/exit.hpp"
#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/host/input.hpp"
#include "daemon/broker/settings.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"

namespace kiv::broker {

namespace {

using std::chrono::milliseconds;

std::uint64_t ms_of(Clock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::chrono::duration_cast<milliseconds>(d).count(), 0));
}

// KIV_WAKE_WEDGE_CEILING_MS, read (and announced) once.
std::optional<milliseconds> wedge_ceiling_override() {
  static const std::optional<milliseconds> ceiling = []() -> std::optional<milliseconds> {
    auto asked = numeric_setting("KIV_WAKE_WEDGE_CEILING_MS");
    if (!asked) return std::nullopt;
    const milliseconds clamped = clamp_wedge_ceiling(*asked);
    emit::emit_line("SPAWN_WEDGE_CEILING_OVERRIDE: test seam active — every phase ceiling is " +
                    std::to_string(clamped.count()) + "ms (asked " + std::to_string(*asked) +
                    "ms). Debug builds only; never a shipped path.");
    return clamped;
  }();
  return ceiling;
}

// KIV_SPAWN_STRETCH_MS, read once.
std::optional<milliseconds> spawn_stretch() {
  static const std::optional<milliseconds> stretch = []() -> std::optional<milliseconds> {
    auto asked = numeric_setting("KIV_SPAWN_STRETCH_MS");
    if (!asked) return std::nullopt;
    return milliseconds(std::min<std::uint64_t>(*asked, kSpawnStretchTop.count()));
  }();
  return stretch;
}

// Traces a spawn's phases and, while the spawn owns the endpoint's claim,
// keeps the claim's phase current.
class PhaseTracer {
 public:
  PhaseTracer(SpawnClaims& claims, std::string endpoint) : claims_(claims), endpoint_(std::move(endpoint)) {}

  void own_claim(std::uint64_t gen) { gen_ = gen; }

  void record(std::string_view phase, std::string_view detail = {}) {
    const auto now = Clock::now();
    std::string line = "SPAWN_PHASE:" + endpoint_ + " phase=" + std::string(phase) +
                       " t_ms=" + std::to_string(ms_of(now - started_));
    if (!detail.empty()) line += " " + std::string(detail);
    emit::emit_line(line);
    if (!gen_) return;
    std::lock_guard lock(claims_.mu);
    auto it = claims_.by_endpoint.find(endpoint_);
    // A claim taken over by a newer spawn is no longer this one's.
    if (it != claims_.by_endpoint.end() && it->second.gen == *gen_) {
      it->second.phase = std::string(phase);
      it->second.since = now;
    }
  }

 private:
  SpawnClaims& claims_;
  const std::string endpoint_;
  const Clock::time_point started_ = Clock::now();
  std::optional<std::uint64_t> gen_;
};

// The claim a spawn owns; releasing it (when the spawn ends, however it
// ends) leaves a claim of another generation alone.
class ClaimTicket {
 public:
  ClaimTicket(SpawnClaims& claims, std::string endpoint, std::uint64_t gen)
      : claims_(&claims), endpoint_(std::move(endpoint)), gen_(gen) {}
  ClaimTicket(ClaimTicket&& other) noexcept
      : claims_(std::exchange(other.claims_, nullptr)), endpoint_(std::move(other.endpoint_)), gen_(other.gen_) {}
  ClaimTicket(const ClaimTicket&) = delete;
  ClaimTicket& operator=(const ClaimTicket&) = delete;
  ClaimTicket& operator=(ClaimTicket&&) = delete;
  ~ClaimTicket() {
    if (!claims_) return;
    {
      std::lock_guard lock(claims_->mu);
      auto it = claims_->by_endpoint.find(endpoint_);
      if (it != claims_->by_endpoint.end() && it->second.gen == gen_) claims_->by_endpoint.erase(it);
    }
    claims_->released.notify_all();
  }

 private:
  SpawnClaims* claims_;  // none once moved from
  std::string endpoint_;
  std::uint64_t gen_;
};

// The gate answered the request itself: with a live session, or (none)
// with a conflict.
struct Answered {
  std::optional<std::uint64_t> session;
};

// The console as the session host writes and sizes it.
class SurfaceSink final : public host::PtySink {
 public:
  explicit SurfaceSink(std::shared_ptr<pty::PtySurface> surface) : surface_(std::move(surface)) {}
  std::expected<void, host::HostError> write(std::string_view bytes) override {
    return host_result(pty::write_input(*surface_, bytes));
  }
  std::expected<void, host::HostError> resize(std::uint16_t rows, std::uint16_t cols) override {
    return host_result(pty::resize_surface(*surface_, pty::pty_size(rows, cols)));
  }

 private:
  static std::expected<void, host::HostError> host_result(const std::expected<void, pty::PtyError>& done) {
    if (!done) return std::unexpected(host::HostError{done.error().text()});
    return {};
  }
  const std::shared_ptr<pty::PtySurface> surface_;
};

// The endpoint's live session: the first row (in id order) of the endpoint.
std::optional<LiveSession> live_session(const SessionTable& table, std::string_view endpoint, Clock::time_point now) {
  for (const auto& [id, row] : table.rows) {
    if (row.endpoint == endpoint)
      return LiveSession{id, row.pid, !row.adapter.empty(),
                         std::chrono::duration_cast<milliseconds>(now - row.spawned_at)};
  }
  return std::nullopt;
}

void answer_spawned(const Writer& writer, std::uint64_t session_id, std::optional<std::uint32_t> pid) {
  send_envelope(writer, catalogue::envelope(catalogue::kind::spawned, catalogue::Spawned{session_id, pid}));
}

// Kills a dead live session's tree and waits for its exit waiter to take the
// row out; past kZombieLeaveWait the row is taken out here.
void reap_dead_session(BrokerState& state, const std::string& endpoint, const LiveSession& live) {
  const std::string id = std::to_string(live.session_id);
  emit::emit_line("SPAWN_ZOMBIE_REAP:" + endpoint + ": claimed session " + id +
                  " has a dead client tree — reaping before honest respawn [REQ-ENDPOINT-CYCLE-HONEST]");
  if (live.pid) proc::kill_tree(*live.pid);  // the row holds the child unreaped: the pid is still its own
  SessionTable& table = *state.sessions;
  std::unique_lock lock(table.mu);
  if (table.removed.wait_for(lock, kZombieLeaveWait, [&] { return !table.rows.contains(live.session_id); })) return;
  auto row = table.rows.extract(live.session_id);
  lock.unlock();
  table.removed.notify_all();
  end_session_attach(*row.mapped().output->lock(), *state.resume_records);
  emit::emit_line("SPAWN_ZOMBIE_FORCE_DETABLE:" + endpoint + ": exit-waiter never reaped dead session " + id +
                  " — de-tabled directly");
}  // the row goes here, outside the table lock

// The single-flight gate: a claim on the endpoint, or the request answered.
std::variant<ClaimTicket, Answered> pass_gate(BrokerState& state, const catalogue::SpawnReq& req, const Writer& writer,
                                              SpawnPolicy policy, PhaseTracer& tracer) {
  const std::string& endpoint = req.endpoint;
  SpawnClaims& claims = state.spawn_claims;
  while (true) {
    std::optional<LiveSession> live;
    std::optional<std::uint64_t> claimed;
    {
      std::lock_guard table(state.sessions->mu);
      std::lock_guard held(claims.mu);
      const auto now = Clock::now();
      live = live_session(*state.sessions, endpoint, now);
      if (!live) {
        auto it = claims.by_endpoint.find(endpoint);
        const bool wedged = it != claims.by_endpoint.end() && now - it->second.since >= phase_ceiling(it->second.phase);
        if (it == claims.by_endpoint.end() || wedged) {
          if (wedged) {
            emit::emit_line("SPAWN_WEDGE_TAKEOVER:" + endpoint + ": claim gen " + std::to_string(it->second.gen) +
                            " wedged in phase " + it->second.phase + " for " +
                            std::to_string(ms_of(now - it->second.since)) + "ms (ceiling " +
                            std::to_string(phase_ceiling(it->second.phase).count()) +
                            "ms) — taking over [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]");
          }
          claimed = claims.generation.fetch_add(1) + 1;
          claims.by_endpoint.insert_or_assign(endpoint, SpawnClaim{"gate_claimed", now, *claimed});
        }
      }
    }
    if (claimed) {
      tracer.own_claim(*claimed);
      tracer.record("gate_claimed");
      return ClaimTicket(claims, endpoint, *claimed);
    }
    if (!live) {
      // Another spawn holds the claim: look again when it leaves, or after a poll.
      std::unique_lock held(claims.mu);
      claims.released.wait_for(held, kGatePoll);
      continue;
    }
    if (is_dead_session(*live, client_grace())) {
      reap_dead_session(state, endpoint, *live);
      continue;
    }
    const std::string id = std::to_string(live->session_id);
    if (policy == SpawnPolicy::Fresh) {
      emit::emit_line("SPAWN_FRESH_CONFLICT:" + endpoint + ": endpoint already has a live session " + id +
                      " — typed conflict, no session created [REQ-SPAWN-FRESH-TRUTHFUL]");
      send_envelope(writer, catalogue::envelope(catalogue::kind::spawn_conflict, catalogue::SpawnConflict{endpoint, live->session_id}));
      return Answered{std::nullopt};
    }
    emit::emit_line("SPAWN_DEDUP:" + endpoint + ": endpoint already has a live session " + id +
                    " — single-flight wake no-op ack [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]");
    answer_spawned(writer, live->session_id, live->pid);
    return Answered{live->session_id};
  }
}

// Steps from the child's creation to the answer.
std::expected<std::uint64_t, std::string> host_session(BrokerState& state, const catalogue::SpawnReq& req,
                                                       const Writer& writer, PhaseTracer& tracer) {
  tracer.record("pty_creating", "program=" + req.program);
  if (auto stretch = spawn_stretch()) {
    emit::emit_line("SPAWN_STRETCH_SEAM:" + req.endpoint + ": holding pty_creating for " +
                    std::to_string(stretch->count()) + "ms — test seam, debug builds only");
    std::this_thread::sleep_for(*stretch);  // the seam's whole point is to hold this phase
  }
  const std::vector<std::pair<std::string, std::string>> env(req.env.begin(), req.env.end());
  std::optional<std::filesystem::path> cwd;
  if (req.cwd) cwd = *req.cwd;
  auto surface = pty::spawn_pty_child(req.program, req.args, cwd, env, pty::pty_size(req.rows, req.cols));
  if (!surface) {
    tracer.record("pty_failed", "err=" + surface.error().text());
    return std::unexpected("spawn failed: " + surface.error().text());
  }
  const std::uint64_t session_id = state.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const std::optional<std::uint32_t> pid = pty::child_pid(**surface);
  tracer.record("pty_created", pid ? "pid=Some(" + std::to_string(*pid) + ")" : std::string("pid=None"));

  auto sink = std::make_shared<SurfaceSink>(*surface);
  auto [input, chunks] = host::make_session_input(req.endpoint, host::input_queue_depth());
  host::start_input_writer(std::move(chunks), sink);
  tracer.record("input_writer");

  auto output = std::make_shared<host::SessionOutput>(
      host::OutputState(session_id, req.endpoint, req.rows, req.cols, state.ring_capacity));
  host::broker_attach_controller(*output->lock(), writer, std::nullopt, 0, 0);
  tracer.record("log_ready");

  auto reader = reader::start_output_reader(
      **surface, [output](std::string_view bytes) { host::on_pty_output(*output, bytes); },
      reader::CursorSource([output] { return host::cursor_position(*output); }));
  if (!reader) {
    // The requester was published as the endpoint's controller a moment ago;
    // no session is left for it to drive.
    host::drop_controller(*output->lock());
    return std::unexpected("drain failed: " + reader.error().text());
  }
  tracer.record("drain_armed");

  // The waiter takes the row out only once it is in and the requester has
  // its answer, so a child that ends at once never outlives its row.
  std::promise<void> answered;
  start_exit_waiter(ExitWaiter{.console = *surface,
                               .sessions = state.sessions,
                               .resume_records = state.resume_records,
                               .output = output,
                               .session_id = session_id,
                               .endpoint = req.endpoint,
                               .suppressed = switch_set("KIV_TEST_EXIT_WAITER_SUPPRESSED"),
                               .fail_wait = switch_set("KIV_TEST_EXIT_WAIT_ERR"),
                               .row_ready = answered.get_future().share()});
  tracer.record("waiter_armed");

  if (req.translation_binary && !req.translation_binary->empty()) {
    emit::emit_line("TRANSLATION_UNAVAILABLE:" + req.endpoint + ": session " + std::to_string(session_id) +
                    " runs without its idle-delivery translation program (" + req.translation_binary->front() +
                    ") — this build does not host translation programs");
  }
  tracer.record("translation_ready");

  HostedSession row;
  row.endpoint = req.endpoint;
  row.adapter = req.adapter;
  row.translation_binary = req.translation_binary;
  row.install_dir = req.install_dir;
  row.pid = pid;
  row.pty = std::move(*surface);
  row.pty_sink = std::move(sink);
  row.input = std::move(input);
  row.reader = std::move(*reader);
  row.output = std::move(output);
  {
    std::lock_guard table(state.sessions->mu);
    state.sessions->rows.emplace(session_id, std::move(row));
  }
  {
    std::lock_guard lock(state.bringing_up_mu);
    state.bringing_up.erase(req.endpoint);
  }
  tracer.record("row_inserted", "session=" + std::to_string(session_id));
  answer_spawned(writer, session_id, pid);
  answered.set_value();
  return session_id;
}

Outcome serve_spawn(const Request& request, SpawnPolicy policy) {
  auto req = catalogue::read<catalogue::SpawnReq>(request.envelope.payload);
  if (!req) return std::unexpected("bad spawn payload: " + req.error());
  if (!req->endpoint.empty()) {
    if (auto valid = check_request_endpoint(req->endpoint); !valid) {
      return std::unexpected("bad spawn payload: " + valid.error());
    }
  }
  auto spawned = broker_spawn_session(request.state, *req, request.writer, policy);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  if (*spawned) request.attached_sessions.push_back(**spawned);
  return {};
}

}  // namespace

std::chrono::milliseconds clamp_wedge_ceiling(std::uint64_t asked_ms) {
  return milliseconds(std::clamp<std::uint64_t>(asked_ms, kWedgeCeilingFloor.count(), kWedgeCeilingTop.count()));
}

std::chrono::milliseconds phase_ceiling(std::string_view phase, std::optional<std::chrono::milliseconds> override) {
  if (override) return *override;
  return phase == "pty_creating" ? kPtyCreatingCeiling : kPhaseCeiling;
}

std::chrono::milliseconds phase_ceiling(std::string_view phase) {
  return phase_ceiling(phase, wedge_ceiling_override());
}

std::chrono::milliseconds client_grace() {
  auto ms = numeric_setting("KIV_SPAWN_CLIENT_GRACE_MS");
  return ms ? milliseconds(*ms) : kClientGrace;
}

bool is_dead_session(const LiveSession& live, std::chrono::milliseconds grace) {
  if (!live.pid) return false;
  if (proc::pid_gone(*live.pid)) return true;
  if (!live.has_adapter || live.age < grace) return false;
  const auto descendants = proc::descendant_pids(*live.pid);
  return std::ranges::all_of(descendants, [](proc::Pid p) { return proc::pid_gone(p); });
}

std::optional<std::uint64_t> live_session_of(BrokerState& state, std::string_view endpoint) {
  std::lock_guard table(state.sessions->mu);
  auto live = live_session(*state.sessions, endpoint, Clock::now());
  return live ? std::optional(live->session_id) : std::nullopt;
}

std::expected<std::optional<std::uint64_t>, std::string> broker_spawn_session(BrokerState& state,
                                                                              const catalogue::SpawnReq& req,
                                                                              const Writer& writer,
                                                                              SpawnPolicy policy) {
  PhaseTracer tracer(state.spawn_claims, req.endpoint);
  tracer.record("received", policy == SpawnPolicy::Fresh ? "fresh=true" : "fresh=false");
  std::optional<ClaimTicket> ticket;  // released on every return below
  if (!req.endpoint.empty()) {
    auto gate = pass_gate(state, req, writer, policy, tracer);
    if (auto* answered = std::get_if<Answered>(&gate)) return answered->session;
    ticket.emplace(std::get<ClaimTicket>(std::move(gate)));
  }
  auto hosted = host_session(state, req, writer, tracer);
  if (!hosted) return std::unexpected(std::move(hosted.error()));
  return *hosted;
}

Outcome handle_spawn(const Request& request) { return serve_spawn(request, SpawnPolicy::ResumeOrReuse); }

Outcome handle_spawn_fresh(const Request& request) { return serve_spawn(request, SpawnPolicy::Fresh); }

}  // namespace kiv::broker

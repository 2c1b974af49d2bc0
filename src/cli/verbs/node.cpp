#include "cli/verbs/node.hpp"

#include "base/out.hpp"
#include "cli/dispatch.hpp"
#include "cli/helpfmt.hpp"
#include "cli/verbs/whoami.hpp"
#include "cli/verbvalues.hpp"
#include "cli/views/node.hpp"
#include "cli/views/print.hpp"
#include "daemon/brain.hpp"
#include "daemon/config.hpp"
#include "daemon/daemon.hpp"
#include "daemon/lifecycle/presence.hpp"
#include "daemon/lifecycle/run.hpp"
#include "daemon/lifecycle/servicemgr.hpp"
#include "daemon/deelevate.hpp"
#include "daemon/stderrlog.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "platform/process.hpp"
#include "proto/emit.hpp"
#include "store/node/attachment.hpp"
#include "store/node/daemon_inhibit.hpp"
#include "store/node/nodeid.hpp"
#include "store/node/subnet.hpp"

namespace kiv::cli {

namespace {

constexpr int kFailed = 1;
constexpr int kRunRefusedElevated = 2;
constexpr int kStopRefused = 3;
constexpr std::size_t kEndpointColumn = 28;
constexpr std::size_t kStateColumn = 14;
// How long `node stop` waits for the broker's list of hosted sessions. A
// broker that cannot say in time counts as hosting none, as one that cannot
// be reached does.
constexpr std::chrono::milliseconds kSessionsBound{5000};
constexpr const char* kIdentityVariables[] = {"DAZ_SESSION_ID", "KIV_AGENT_ID", "KIV_ENDPOINT_ID"};

std::string join(const std::vector<std::string>& ids) {
  std::string s;
  for (const auto& id : ids) s += (s.empty() ? "" : ", ") + id;
  return s;
}

// `text` padded with blanks to `width` characters; longer text is kept whole.
std::string pad(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// The `daemon.pid` text as `node status` reports it.
std::optional<std::string> pid_text(bool running) {
  if (!running) return std::nullopt;
  auto text = fileio::read_file(daemon::daemon_pid_path());
  return daemon_pid_text(running, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

}  // namespace

// ---- pieces ----

std::optional<selfres::InheritedCause> session_identity() {
  for (const char* name : kIdentityVariables) {
    if (auto v = homedir::process_env(name); v && !v->empty()) return selfres::InheritedVariable{name};
  }
  // The ancestry case needs the broker's hosted sessions and their
  // processes, which this build's daemon does not host yet.
  return std::nullopt;
}

std::vector<std::string> hosted_endpoint_ids() {
  if (!daemon::daemon_alive()) return {};
  // The carrier that bounds its reads: a broker that accepts and never
  // answers must not hold the stop.
  auto brain = brain::Brain::cold_start_pump(daemon::broker_socket_name(), kSessionsBound, false);
  if (!brain) return {};
  auto reply = brain->sessions_until(brain::Clock::now() + kSessionsBound);
  if (!reply) return {};
  std::vector<std::string> ids;
  for (const auto& s : reply->sessions) ids.push_back(s.endpoint);
  return ids;
}

std::optional<std::string> broker_stop_guard(const std::optional<selfres::InheritedCause>& identity,
                                             const std::vector<std::string>& hosted) {
  if (!identity) return std::nullopt;
  const auto* variable = std::get_if<selfres::InheritedVariable>(&*identity);
  const std::string reason = variable ? "$" + variable->name + " is set"
                                      : "this process runs inside hosted session '" +
                                            std::get<selfres::InheritedAncestry>(*identity).session + "'";
  const std::string consequence =
      hosted.empty() ? "This would stop the broker that hosts every kiv-hosted endpoint on this node"
                     : "this would kill the running session(s) of all " + std::to_string(hosted.size()) +
                           " kiv-hosted endpoint(s) on this node, including your own: " + join(hosted);
  return "a broker-stopping command is never run by an kiv endpoint (" + reason + "). " + consequence +
         ". No flag overrides this, `--force` included. " + selfres::refuse_inherited_session_env(*identity);
}

std::optional<std::string> live_sessions_stop_guard(const std::vector<std::string>& hosted, bool force) {
  if (force || hosted.empty()) return std::nullopt;
  return "the daemon is hosting " + std::to_string(hosted.size()) +
         " live session(s) that stopping would kill: " + join(hosted) +
         ". Re-run with `kiv node stop --force` to stop anyway — they come back on the next `kiv node start` — or "
         "leave the daemon running.";
}

std::string print_joined_subnets(const std::vector<std::pair<std::string, std::string>>& rows) {
  auto rule = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "─";
    return r;
  };
  std::string box = "kiv subnets joined\n" + rule(18) + "\n";
  for (const auto& [name, state] : rows) box += "  " + name + ": " + state + "\n";
  if (rows.empty()) box += "  (none)\n";
  return box + rule(40) + "\n";
}

std::string pump_status_line(bool net_enabled, std::optional<std::uint64_t> heartbeat_ms, std::uint64_t now,
                             std::uint64_t stall_threshold_ms) {
  if (!net_enabled)
    return "connection: no connection — net endpoint not bound (retrying in background)\npeer pump: waiting on "
           "network\n";
  if (!heartbeat_ms) return "peer pump: no heartbeat recorded\n";
  const std::uint64_t age = now > *heartbeat_ms ? now - *heartbeat_ms : 0;
  const std::string secs = std::to_string(age / 1000);
  if (age > stall_threshold_ms)
    return "peer pump: STALLED (last tick " + secs +
           "s ago — advertising/connecting is not running; restart the daemon)\n";
  return "peer pump: live (last tick " + secs + "s ago)\n";
}

std::optional<int> ensure_daemon_for_verb() {
  if (daemon::daemon_alive()) return std::nullopt;
  out::eprintln("kiv-core daemon is offline - coming online...");
  if (auto up = daemon::ensure_daemon(); !up) {
    emit::emit_line("DAEMON_START_FAIL: " + up.error().text());
    return kFailed;
  }
  out::eprintln("kiv-core daemon: online - " + node_display_label());
  // The broker's network status is not reachable in this build: the network
  // counts as enabled, as it does whenever the broker cannot be asked.
  const auto attachments = attachment::load_attachment_store();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& s : subnet::load_subnet_store().subnets)
    rows.emplace_back(s.name, attachment::is_detached(attachments, s.name) ? "detached" : "attached");
  out::eprint(print_joined_subnets(rows));
  return std::nullopt;
}

// ---- handlers ----

int cmd_node_run(bool detached) {
  // Before anything else: a second daemon must not touch the running one's
  // log, sockets or pid file.
  auto claim = daemon::claim_home();
  if (!claim) {
    emit::emit_line("DAEMON_EXIT: " + claim.error().text());
    return kFailed;
  }
  if (detached) process::detach_from_terminal();
  (void)stderrlog::persist_stderr("broker", 0);
  // A launcher that reads our standard error must not wait for our end.
  if (process::stderr_is_pipe()) process::stdio_to_null();
  if (deelevate::would_deelevate()) {
    emit::emit_line(
        "DAEMON_RUN_ELEVATED: `daemon run` is foreground; from an elevated shell it would respawn in the background — "
        "use `kiv node start` for a background daemon, or run from an unelevated shell");
    return kRunRefusedElevated;
  }
  if (auto manager = daemon::make_service_manager(); auto name = daemon::managed_service_conflict(*manager)) {
    emit::emit_line("DAEMON_RUN_CONFLICT: a managed " + *name +
                    " service is active; running inline will fight it for the socket — `kiv node stop` first, or use "
                    "`kiv node start`");
  }
  if (auto ran = daemon::run_daemon(std::move(*claim)); !ran) {
    emit::emit_line("DAEMON_EXIT: " + ran.error().text());
    return kFailed;
  }
  return 0;
}

int cmd_node_start() {
  auto started = daemon::start_daemon_and_wait();
  if (!started) {
    emit::emit_line("DAEMON_START_FAIL: " + started.error().text());
    return kFailed;
  }
  switch (started->kind) {
    case daemon::StartOutcome::Kind::AlreadyRunning:
      emit::emit_line("DAEMON_ALREADY_RUNNING");
      break;
    case daemon::StartOutcome::Kind::StartedService:
      emit::emit_line("DAEMON_STARTED (via " + started->service + ")");
      break;
    case daemon::StartOutcome::Kind::StartedManual:
      emit::emit_line("DAEMON_STARTED");
      break;
  }
  return 0;
}

int cmd_node_stop(bool force) {
  // One bounded look: a daemon that does not answer is not asked for its
  // sessions, and the stop does not wait for it a second time.
  const auto found = daemon::find_daemon();
  const bool answers = found.kind == daemon::FoundDaemon::Kind::Answers;
  const auto hosted = answers ? hosted_endpoint_ids() : std::vector<std::string>{};
  if (auto refusal = broker_stop_guard(session_identity(), hosted)) {
    emit::emit_line("DAEMON_STOP_REFUSED: " + *refusal);
    return kStopRefused;
  }
  if (auto refusal = live_sessions_stop_guard(hosted, force)) {
    emit::emit_line("DAEMON_STOP_REFUSED: " + *refusal);
    return kStopRefused;
  }
  if (auto marked = daemon_inhibit::mark_operator_stop(); !marked)
    emit::emit_line("DAEMON_STOP_INHIBIT_WARN: " + marked.error().text() +
                    " — implicit api calls may respawn the daemon");
  auto stopped = daemon::stop_daemon(found, force ? daemon::SilentDaemon::End : daemon::SilentDaemon::Fail);
  if (!stopped) {
    emit::emit_line("DAEMON_STOP_FAIL: " + stopped.error().text());
    return kFailed;
  }
  switch (stopped->kind) {
    case daemon::StopOutcome::Kind::NotRunning:
      emit::emit_line("DAEMON_NOT_RUNNING (already stopped)");
      break;
    case daemon::StopOutcome::Kind::StoppedService:
      emit::emit_line("DAEMON_STOPPED (via " + stopped->service + ")");
      break;
    case daemon::StopOutcome::Kind::Stopped:
      emit::emit_line("DAEMON_STOPPED");
      break;
    case daemon::StopOutcome::Kind::Ended:
      emit::emit_line("DAEMON_ENDED: pid " + std::to_string(stopped->pid) +
                      " held this home but did not answer within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(daemon::kAnswerBound).count()) +
                      "s — ended with " + stopped->signal);
      break;
  }
  return 0;
}

int node_status(bool json) {
  const bool running = daemon::daemon_alive();
  const auto pid = pid_text(running);
  const auto heartbeat = running ? daemon::read_pump_heartbeat() : std::nullopt;
  auto manager = daemon::make_service_manager();
  const bool installed = manager->installed();
  const auto perches = selfres::scan_local_perches();

  if (json) {
    DaemonStatusJson view;
    view.running = running;
    view.pid = pid;
    // The broker cannot be asked in this build: the network counts as up.
    if (running) view.net_up = true;
    view.pump_heartbeat_ms = heartbeat;
    if (installed) {
      view.managed_by = manager->name();
      view.managed_active = manager->active();
    }
    for (const auto& p : perches)
      view.local_endpoints.push_back(LocalPerchJson{.id = p.id,
                                                    .state = p.state,
                                                    .address = p.address,
                                                    .ready = p.ready,
                                                    .alive = p.alive,
                                                    .unbound = p.unbound});
    return print_json(view);
  }

  std::string text;
  if (running) {
    text += pid ? "daemon: running (pid " + *pid + ")\n" : "daemon: running\n";
    const auto threshold = 3 * config::load_daemon_config().registry_pump_period_ms;
    text += pump_status_line(true, heartbeat, brain::now_ms(), static_cast<std::uint64_t>(threshold.count()));
    text +=
        "coordinator image: not reported (the running coordinator predates version reporting, or has not "
        "reported yet).\n";
    text += "broker image: not reported (the running daemon predates version reporting, or could not be queried).\n";
  } else {
    text += helpfmt::render_help_text("daemon: not running (`kiv node start`, or any kiv command auto-starts it)",
                                      helpfmt::choose_color_stdout()) +
            "\n";
  }
  // The daemon runs without network on a key it cannot load; the cause is
  // the operator's to fix, so it is named here whether the daemon runs or not.
  if (auto unusable = nodeid::check_node_key())
    text += "node identity: UNAVAILABLE — " + unusable->explained() + "\n";
  if (installed) {
    text += "managed-by: " + manager->name() + (manager->active() ? " (active)\n" : " (inactive)\n");
  } else if (auto note = manager->logon_status()) {
    text += "managed-by: manual — " + *note + "\n";
  } else {
    text += "managed-by: manual (no registered service)\n";
  }
  text += perches.empty() ? "local endpoints: (none)\n" : "local endpoints:\n";
  for (const auto& p : perches) {
    text += "  " + pad(p.id, kEndpointColumn) + " " + pad(p.state, kStateColumn) +
            " ready=" + (p.ready ? "true" : "false") + " alive=" + (p.alive ? "true" : "false") + "\n";
  }
  out::print(text);
  return 0;
}

// ---- as the dispatcher calls them ----

int node_run_verb(const Invocation& inv) { return cmd_node_run(inv.here.flag("detached")); }
int node_start_verb(const Invocation&) { return cmd_node_start(); }
int node_stop_verb(const Invocation& inv) { return cmd_node_stop(inv.here.flag("force")); }
int node_status_verb(const Invocation& inv) { return node_status(inv.json); }

}  // namespace kiv::cli

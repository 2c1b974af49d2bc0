#include "daemon/lifecycle/presence.hpp"

#include <unistd.h>

#include <optional>
#include <thread>

#include "daemon/daemon.hpp"
#include "daemon/lifecycle/launch.hpp"
#include "daemon/lifecycle/run.hpp"
#include "daemon/lifecycle/servicemgr.hpp"
#include "daemon/seedmap.hpp"
#include "platform/localsock.hpp"
#include "proto/emit.hpp"
#include "store/node/daemon_inhibit.hpp"

namespace kiv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeclined = "DAEMON_START_DECLINED: daemon stopped by operator — kiv node start to resume";

enum class Decision { Running, Declined, Start };

Decision decide() {
  if (daemon_alive()) return Decision::Running;
  if (daemon_inhibit::operator_stop_marked()) return Decision::Declined;
  return Decision::Start;
}

// Starts the managed service when one is installed, else (or when that
// fails) launches a detached daemon; then waits. The service's name when
// the service started.
std::expected<std::optional<std::string>, Error> start_and_wait() {
  // The daemon serves its sockets in this folder and ends at once when it
  // cannot: a start that would only run out its window says why up front.
  if (auto dir = localsock::runtime_dir(); !dir) return std::unexpected(codec::io_error(dir.error()));
  auto manager = make_service_manager();
  std::optional<std::string> service;
  if (manager->installed()) {
    if (auto started = manager->start(); started) {
      service = manager->name();
    } else {
      emit::emit_line("DAEMON_SERVICE_START_FALLBACK: " + started.error() + " — starting a manual daemon");
    }
  }
  if (!service) {
    if (auto launched = spawn_detached_daemon(); !launched) return std::unexpected(launched.error());
  }
  if (auto up = wait_for_daemon(); !up) return std::unexpected(up.error());
  return service;
}

// The process, other than this one, that holds the home's claim.
std::optional<FoundDaemon> claim_holder() {
  for (proc::Pid pid : proc::flock_holders(home_claim_path())) {
    if (pid == static_cast<proc::Pid>(::getpid())) continue;
    if (auto created = proc::creation_time(pid)) return FoundDaemon{FoundDaemon::Kind::Silent, pid, *created};
  }
  return std::nullopt;
}

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Ends a daemon that holds the home but does not answer.
std::expected<StopOutcome, Error> end_silent(const FoundDaemon& found) {
  const std::string pid = std::to_string(found.pid);
  switch (proc::end_process(found.pid, found.created, kEndGrace)) {
    case proc::Ended::Gone:
      return StopOutcome{StopOutcome::Kind::NotRunning, {}, 0, {}};
    case proc::Ended::Terminated:
      return StopOutcome{StopOutcome::Kind::Ended, {}, found.pid, "SIGTERM"};
    case proc::Ended::Killed:
      return StopOutcome{StopOutcome::Kind::Ended, {}, found.pid, "SIGKILL"};
    case proc::Ended::Running:
      break;
  }
  return std::unexpected(
      Error{codec::Kind::Other, "daemon pid " + pid + " did not answer and outlived SIGTERM and SIGKILL"});
}

}  // namespace

bool daemon_alive() { return seedmap::seedmap_ping(seed_socket_name()).has_value(); }

std::expected<AutostartOutcome, Error> autostart_daemon() {
  auto settle = [](Decision d) -> std::optional<AutostartOutcome> {
    if (d == Decision::Running) return AutostartOutcome::AlreadyRunning;
    if (d == Decision::Declined) {
      emit::emit_line(kDeclined);
      return AutostartOutcome::Declined;
    }
    return std::nullopt;
  };
  if (auto done = settle(decide())) return *done;
  auto lock = daemon_inhibit::take_spawn_lock();
  if (!lock) emit::emit_line("DAEMON_SPAWN_LOCK_WARN: " + lock.error().text() + " — spawning unserialized");
  // Another process may have started the daemon, or the operator stopped
  // it, while this one waited for the lock.
  if (auto done = settle(decide())) return *done;
  emit::emit_line("DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one");
  if (auto started = start_and_wait(); !started) return std::unexpected(started.error());
  return AutostartOutcome::Started;
}

std::expected<void, Error> ensure_daemon() {
  auto outcome = autostart_daemon();
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

std::expected<void, Error> wait_for_daemon_with(const std::function<bool()>& alive,
                                                const std::function<void(std::chrono::milliseconds)>& pause) {
  for (std::chrono::milliseconds elapsed{0}; elapsed < kStartWindow; elapsed += kAliveInterval) {
    if (alive()) return {};
    pause(kAliveInterval);
  }
  return std::unexpected(Error{codec::Kind::TimedOut, "daemon did not come up within the start window"});
}

std::expected<void, Error> wait_for_daemon() {
  return wait_for_daemon_with(daemon_alive, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::expected<StartOutcome, Error> start_daemon_and_wait() {
  if (auto cleared = daemon_inhibit::clear_operator_stop(); !cleared)
    emit::emit_line("DAEMON_INHIBIT_CLEAR_WARN: " + cleared.error().text());
  if (daemon_alive()) return StartOutcome{StartOutcome::Kind::AlreadyRunning, {}};
  auto service = start_and_wait();
  if (!service) return std::unexpected(service.error());
  if (*service) return StartOutcome{StartOutcome::Kind::StartedService, **service};
  return StartOutcome{StartOutcome::Kind::StartedManual, {}};
}

FoundDaemon find_daemon(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const std::string name = seed_socket_name();
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (seedmap::ping_bounded(name, std::max(left, std::chrono::milliseconds(1)))) return {FoundDaemon::Kind::Answers};
    // A daemon between its claim and its seed socket refuses connections
    // for a moment; one that is stopped or wedged takes the whole bound.
    auto holder = claim_holder();
    if (!holder) return {FoundDaemon::Kind::Absent};
    if (Clock::now() >= deadline) return *holder;
    std::this_thread::sleep_for(kAliveInterval);
  }
}

std::expected<StopOutcome, Error> stop_daemon(const FoundDaemon& found, SilentDaemon silent) {
  auto manager = make_service_manager();
  if (manager->installed() && manager->active()) {
    if (auto stopped = manager->stop(); !stopped) return std::unexpected(Error{codec::Kind::Other, stopped.error()});
    return StopOutcome{StopOutcome::Kind::StoppedService, manager->name()};
  }
  switch (found.kind) {
    case FoundDaemon::Kind::Absent:
      return StopOutcome{StopOutcome::Kind::NotRunning, {}};
    case FoundDaemon::Kind::Answers:
      if (auto stopped = seedmap::seedmap_stop(seed_socket_name()); !stopped) return std::unexpected(stopped.error());
      return StopOutcome{StopOutcome::Kind::Stopped, {}};
    case FoundDaemon::Kind::Silent:
      break;
  }
  if (silent == SilentDaemon::End) return end_silent(found);
  return std::unexpected(Error{codec::Kind::Other, "daemon pid " + std::to_string(found.pid) +
                                                       " holds this home but did not answer within " +
                                                       whole_seconds(kAnswerBound) +
                                                       "s (stopped or wedged) — `kiv node stop --force` ends it"});
}

std::expected<StopOutcome, Error> stop_daemon() { return stop_daemon(find_daemon(), SilentDaemon::Fail); }

}  // namespace kiv::daemon

// Finding, starting and stopping the daemon of this home.
//
// A daemon is present exactly when it answers a ping on its seed socket.
// Verbs that need the daemon call `ensure_daemon` first: with no daemon and
// no standing operator stop it launches one detached (launch.hpp) and waits
// for it. Automatic starts from many processes at once serialise on the
// spawn lock ("daemon-spawn.lock") and check again under it, so one daemon
// is launched and the others find it answering; the winner holds the lock
// through its wait. `kiv node stop` leaves the operator stop marker, which
// declines automatic starts until `kiv node start` lifts it.
//
// The start window is 5 s counted as the sum of the 25 ms pauses between
// alive checks (at most 200 checks), not by the clock. Errors carry a kind
// (TimedOut for the start window) and the text the caller prints. Notices go
// through the notice emitter. Runs on the calling thread; no state.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "daemon/codec.hpp"

namespace kiv::daemon {

using Error = codec::Error;

inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kAliveInterval{25};

enum class AutostartOutcome { AlreadyRunning, Started, Declined };

struct StartOutcome {
  enum class Kind { AlreadyRunning, StartedService, StartedManual } kind;
  std::string service;  // StartedService: the manager's name
};

struct StopOutcome {
  enum class Kind { NotRunning, StoppedService, Stopped } kind;
  std::string service;  // StoppedService: the manager's name
};

// One ping on the seed socket; every failure is false.
bool daemon_alive();

// The automatic start (see above).
std::expected<AutostartOutcome, Error> autostart_daemon();
// The automatic start with its outcome dropped: a declined start is success
// too (the caller's own request then fails in its own way).
std::expected<void, Error> ensure_daemon();
// Waits for the daemon to answer: "daemon did not come up within the start
// window" (TimedOut) after 200 unanswered checks.
std::expected<void, Error> wait_for_daemon();
// The same over any alive check and pause, for tests.
std::expected<void, Error> wait_for_daemon_with(const std::function<bool()>& alive,
                                                const std::function<void(std::chrono::milliseconds)>& pause);
// `kiv node start`: lifts the operator stop, then starts unless running.
// Takes no spawn lock.
std::expected<StartOutcome, Error> start_daemon_and_wait();
// `kiv node stop` (the caller writes the operator stop marker first).
std::expected<StopOutcome, Error> stop_daemon();

}  // namespace kiv::daemon

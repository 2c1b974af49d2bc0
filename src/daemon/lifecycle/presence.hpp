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
// A stop first gives the daemon kAnswerBound to answer. A process that holds
// the home's claim (daemon.lock, run.hpp) and does not answer by then is a
// stopped or wedged daemon: the stop fails naming it, or, when asked to,
// ends it by its identity (pid and creation time, so a process that reused
// the pid is never hit) with SIGTERM (and SIGCONT, so that a stopped one
// takes it) and, after kEndGrace, SIGKILL. Its brain dies with it. A start
// checks the socket folder (localsock's runtime directory) before it
// launches anything, so an unusable folder is named at once rather than
// ending the start window.
//
// The start window is 5 s counted as the sum of the 25 ms pauses between
// alive checks (at most 200 checks), not by the clock. Errors carry a kind
// (TimedOut for the start window) and the text the caller prints. Notices go
// through the notice emitter. Runs on the calling thread; no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "daemon/codec.hpp"
#include "platform/proc.hpp"

namespace kiv::daemon {

using Error = codec::Error;

inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kAliveInterval{25};
// How long a stop waits for the daemon to answer before it counts as not
// answering. A daemon answers at once, a stopped or wedged one never does;
// the margin is for a machine under load, where a forced stop must not take
// a slow daemon for a dead one.
inline constexpr std::chrono::milliseconds kAnswerBound{5000};
// How long ending a daemon that does not answer waits for it to go after
// SIGTERM, and again after SIGKILL.
inline constexpr std::chrono::milliseconds kEndGrace{2000};

enum class AutostartOutcome { AlreadyRunning, Started, Declined };

struct StartOutcome {
  enum class Kind { AlreadyRunning, StartedService, StartedManual } kind;
  std::string service;  // StartedService: the manager's name
};

struct StopOutcome {
  enum class Kind { NotRunning, StoppedService, Stopped, Ended } kind;
  std::string service;  // StoppedService: the manager's name
  proc::Pid pid = 0;    // Ended: the daemon's process
  std::string signal;   // Ended: "SIGTERM" or "SIGKILL", the signal it ended on
};

// The daemon of this home as a stop finds it.
struct FoundDaemon {
  enum class Kind { Answers, Absent, Silent } kind = Kind::Absent;
  proc::Pid pid = 0;          // Silent: the process that holds the home's claim
  std::uint64_t created = 0;  // Silent: its creation time (proc.hpp)
};

// What a stop does with a daemon that holds the home but does not answer.
enum class SilentDaemon { Fail, End };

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
// Waits at most `bound` for the daemon to answer a ping: Answers; Absent as
// soon as an unanswered ping finds no other process holding the home's
// claim; Silent with the holder when the bound passes.
FoundDaemon find_daemon(std::chrono::milliseconds bound = kAnswerBound);
// `kiv node stop` (the caller writes the operator stop marker first), on
// what `find_daemon` found. A silent daemon fails the stop with "daemon pid
// <pid> holds this home but did not answer within <n>s (stopped or wedged)
// — `kiv node stop --force` ends it", or is ended (see above): Ended, or
// NotRunning when it went by itself, or "daemon pid <pid> did not answer and
// outlived SIGTERM and SIGKILL".
std::expected<StopOutcome, Error> stop_daemon(const FoundDaemon& found, SilentDaemon silent);
// The same on a fresh look, failing on a silent daemon.
std::expected<StopOutcome, Error> stop_daemon();

}  // namespace kiv::daemon

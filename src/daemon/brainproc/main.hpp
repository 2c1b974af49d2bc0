// The brain process: `kiv daemon brain --generation N --start-reason R`.
//
// The brain is the daemon's restartable coordinator. It holds no handles of
// its own: it reaches the broker's sessions, connections and streams through
// a `Brain` client on the broker socket. `brain_main` connects (retrying for
// about three seconds), announces the build's image with its generation,
// adopts the hosted sessions' resume points, writes `brain.ready`, starts its
// loops, and then watches the broker every half second, rewriting the ready
// marker on each pass. It ends only by failing: when the broker cannot be
// reached at start or its "net-status" request fails, it returns the error
// and the process exits with code 1, so that the supervisor starts the next
// generation. Every notice is one line through the notice emitter on
// standard error, which the brain first sends to the daemon's log.
//
// Loops of subsystems this build does not have (shell wake, activity
// tracker, live-agent host, project index writer; the inbound dispatcher and
// the peer pump once the broker reports a network) are not started; each
// says so in one line.
//
// `brain_main` runs on the calling thread and uses its client alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/brain.hpp"
#include "daemon/brainproc/ready.hpp"

namespace kiv::brainproc {

inline constexpr unsigned kConnectAttempts = 300;
inline constexpr std::chrono::milliseconds kConnectPause{10};
inline constexpr std::chrono::milliseconds kWatchInterval{500};

struct BrainOptions {
  std::string socket_name;  // the broker's socket
  unsigned connect_attempts = kConnectAttempts;
  std::chrono::milliseconds connect_pause = kConnectPause;
  std::chrono::milliseconds watch_interval = kWatchInterval;
  bool persist_stderr = true;  // send standard error to the daemon's log first
};

// The options of the real brain: the broker socket of the resolved home.
BrainOptions brain_options();

// Up to `attempts` connections, pausing `pause` after each failure: the
// first client, or the last error; "brain could not connect to broker"
// when no attempt is made.
std::expected<brain::Brain, brain::Error> connect_broker(std::string_view socket_name, unsigned attempts,
                                                         std::chrono::milliseconds pause = kConnectPause);

// The brain's body (see above). Returns only the error that ended it.
brain::Error brain_main(std::uint64_t generation, StartReason reason, const BrainOptions& options);

// The process entry: scrubs the inherited session variables, fixes the
// clock origin, reads the start reason leniently and runs `brain_main`.
brain::Error run_brain(std::uint64_t generation, std::string_view start_reason);

}  // namespace kiv::brainproc

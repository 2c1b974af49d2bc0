// The daemon's run: one daemon per home, its start order, and its end.
//
// A daemon first claims its home: an exclusive lock on "daemon.lock" in the
// home, held for the life of the process (close-on-exec, so no child keeps
// it). A second daemon of the same home finds the lock held and refuses
// before it touches anything of the running one (its log, its sockets,
// daemon.pid). A daemon that is just ending still holds the lock for a
// moment; a claim waits for that, but never for a daemon that answers.
//
// `run_daemon` then brings up, in a fixed order, what the daemon holds, and
// serves the seed socket on the calling thread until a "stop" ends it:
//   1 scrub the inherited session and test variables, fix the clock origin
//   2 drop root when running elevated on a user's behalf (restart as that
//     user and end), else say that the daemon serves elevated
//   3 the seed store
//   4 the context store's stale lock sweep           (not in this build yet)
//   5 subnet attachments reset from daemon.json's detached_subnets
//   6 the perch census, once, on a thread of its own
//   7 the node key; the network endpoint             (not in this build yet)
//   8 the broker state, binding the broker socket; without it (the socket
//     cannot be served) steps 9 to 13 are skipped
//   9 the broker accept loop, on a thread of its own
//  10-13 network bind retry, attach observer, startup endpoint replay, docs
//     server                                         (not in this build yet)
//  14 digest, drive and tunnel hubs                  (not in this build yet)
//  15 the adapter service host                       (not in this build yet)
//  16 the brain reap job; the brain supervisor
//  17 daemon.pid
//  18 serve the seed socket until "stop"
//  19 terminate the reap job and end with the seed socket's result
// A step whose subsystem is not in this build writes one
// "DAEMON_STEP_UNAVAILABLE:" line and the start goes on; every other failing
// step writes its own notice and the start goes on, except a failed
// de-elevation and an unbindable seed socket, which end the run. Threads are
// never joined: the process ends when the run returns.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "daemon/codec.hpp"
#include "platform/flock.hpp"

namespace kiv::daemon {

using Error = codec::Error;

// How long a claim waits for a daemon that no longer answers to let go.
inline constexpr std::chrono::milliseconds kClaimWait{5000};
inline constexpr std::chrono::milliseconds kClaimPoll{10};

// The variables removed from the daemon's own environment at start.
inline constexpr const char* kScrubbedEnv[] = {"KIV_ENDPOINT_ID",
                                               "DAZ_SESSION_ID",
                                               "KIV_AGENT_ID",
                                               "KIV_INJECT_VERIFY_ECHO",
                                               "KIV_INJECT_FORCE_ECHO_MISS",
                                               "KIV_TEST_RESIZE_WINDOW_MS"};

// The claim of a home by its one daemon.
class HomeClaim {
 private:
  friend std::expected<HomeClaim, Error> claim_home();
  explicit HomeClaim(flock::LockFile lock) : lock_(std::move(lock)) {}
  flock::LockFile lock_;
};

// home/daemon.lock.
std::filesystem::path home_claim_path();
// Claims the resolved home (see above). Held by a running daemon: "another
// daemon already runs for this home (<home>) — nothing of it was touched".
std::expected<HomeClaim, Error> claim_home();

// Runs the daemon on the claimed home (see above); returns after a stop, a
// respawn as the unelevated user, or a fatal failure.
std::expected<void, Error> run_daemon(HomeClaim claim);

// Removes kScrubbedEnv from this process's environment. Call before any
// other thread starts.
void scrub_inherited_session_env();

// The census thread's body: classifies the perch tree, removes nothing and
// writes one "PERCH_CENSUS:" line (or "PERCH_CENSUS_SKIPPED:").
void perch_census();

}  // namespace kiv::daemon

// Launching the daemon detached: `kiv daemon run --detached` must outlive the
// command that started it, its terminal and that terminal's session.
//
// The launch walks a ladder of four rungs, the first success ending it:
//   SYSTEMD      `systemd-run --user` starts a transient user unit: the
//                daemon runs under the user manager, outside the caller's
//                cgroup, session and process group (the reported pid is 0:
//                systemd-run does not tell it);
//   DOUBLE_FORK  setsid in a child that forks the daemon and ends at once:
//                the daemon has its own session and is re-parented away;
//   SETSID       one child in a session of its own;
//   PLAIN        a plain child in the caller's session, which may go when the
//                caller's terminal closes (announced with "DETACH_IN_JOB:").
// Every rung starts the daemon with standard input, output and error on
// /dev/null and no other inherited descriptor; the fork rungs pass the
// environment as it is, the systemd rung passes the variables the daemon
// needs to find the same home and sockets (every KIV_* variable,
// XDG_RUNTIME_DIR, XDG_DATA_HOME, LOCALAPPDATA, HOME, COMPUTERNAME, PATH).
//
// Seams: KIV_FORCE_LAUNCH_RUNG set to exactly "systemd", "doublefork",
// "setsid" or "plain" makes the ladder that rung four times; any other value
// gives the default ladder. KIV_LAUNCH_RUNG_MARKER names a file that a
// successful launch fills with the rung's name. KIV_TEST_DAEMON_EXE names the
// executable to launch instead of the running one (for test programs that
// start the real kiv).
//
// Runs on the calling thread; keeps no state.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/codec.hpp"

namespace kiv::daemon {

using Error = codec::Error;

enum class LaunchRung { Systemd, DoubleFork, Setsid, Plain };
using Ladder = std::array<LaunchRung, 4>;

// Longest wait for systemd-run.
inline constexpr std::chrono::milliseconds kSystemdRunBound{10'000};
// What the launched daemon is asked to do.
inline const std::vector<std::string> kDaemonArgs = {"daemon", "run", "--detached"};

// "SYSTEMD", "DOUBLE_FORK", "SETSID", "PLAIN".
std::string_view rung_name(LaunchRung rung);
// The ladder for a KIV_FORCE_LAUNCH_RUNG value.
Ladder launch_ladder(std::optional<std::string_view> forced);

// The systemd-run arguments (after the program) that start `exe args` as
// unit `unit` with the variables of `env` ("NAME=VALUE" entries) that the
// daemon needs.
std::vector<std::string> systemd_run_args(std::string_view unit, const std::filesystem::path& exe,
                                          const std::vector<std::string>& args, const std::vector<std::string>& env);

// One rung: the started process's id (0 when the rung cannot tell).
std::expected<pid_t, Error> launch_via(LaunchRung rung, const std::filesystem::path& exe,
                                       const std::vector<std::string>& args);
// Walks the ladder, reports "DAEMON_LAUNCH_VIA_<NAME>: pid <pid>" on
// standard error and fills the marker file; the last failure when every
// rung failed.
std::expected<pid_t, Error> choose_launch_rung(const std::filesystem::path& exe, const std::vector<std::string>& args);
// Launches this program (or KIV_TEST_DAEMON_EXE) as `daemon run --detached`:
// as the invoking user when this process is elevated on someone's behalf,
// else through the ladder.
std::expected<void, Error> spawn_detached_daemon();

// A detached child (own session, stdio on /dev/null): its pid.
std::expected<pid_t, Error> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);
// "<executable name> pid=<this pid>", naming the launching process in notices.
std::string launcher_description();

}  // namespace kiv::daemon

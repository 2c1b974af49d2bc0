// De-elevation and the brain's reap job.
//
// A daemon running as root makes sockets and files that the user's own
// commands cannot use, so the daemon never keeps root when it can drop it:
// "elevated" means an effective uid of 0, and a process that is elevated on
// behalf of another user (started through sudo or pkexec: SUDO_UID/SUDO_GID
// or PKEXEC_UID) starts the program again as that user, detached, with the
// fresh environment of a login of that user plus KIV_HOME and
// XDG_RUNTIME_DIR (so the copy finds the same home and socket directory);
// nothing else of the elevated environment reaches it. Root without such a
// user has nothing to drop to.
//
// The reap job holds the brain and everything it starts, so that a daemon
// that stops takes that tree with it: the daemon becomes a child subreaper
// (descendants that lose their parent come back to it rather than to init),
// each brain child leads its own process group and dies with its supervisor
// thread (the supervisor starts it so), and terminating the job kills each
// enrolled tree: its descendants found under /proc, the process, its group.
// A process is enrolled by identity (pid and creation time), so a reused pid
// is never killed. The job is shared by the daemon's main thread and the
// brain supervisor; its members are safe from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/homedir.hpp"
#include "platform/proc.hpp"

namespace kiv::deelevate {

using Error = platform::Error;

// Effective uid 0.
bool is_elevated();
// The user to drop to: the invoker of an elevated run, when it is not root.
std::optional<homedir::Invoker> unelevated_user();
// Elevated, with a user to drop to: a daemon started now would restart
// itself as that user.
bool would_deelevate();

// KIV_HOME and XDG_RUNTIME_DIR, each when set and not empty.
std::vector<std::pair<std::string, std::string>> passthrough_env();

// When elevated with a user to drop to, starts `program` with `args` as that
// user (detached, fresh environment, see above) and returns its pid; none
// when there is nothing to drop to (not elevated, or no such user).
std::expected<std::optional<pid_t>, Error> respawn_unelevated(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args);
// The start itself, as `user`.
std::expected<pid_t, Error> spawn_as(const homedir::Invoker& user, const std::filesystem::path& program,
                                     const std::vector<std::string>& args);

class ReapJob {
 public:
  // Makes this process a child subreaper. When that fails, writes
  // "REAP_JOB_CREATE_FAIL: brain subtree will not auto-reap on stop" and the
  // job holds none: its operations then do nothing.
  static std::shared_ptr<ReapJob> create();

  bool active() const { return active_; }
  // Enrols a started brain child. A process that cannot be identified (it
  // already ended) writes "REAP_JOB_ASSIGN_FAIL: brain not enrolled; its
  // subtree may orphan on stop".
  void assign(proc::Pid pid);
  // Kills every enrolled tree that still runs. Processes still running
  // after `kKillSettle` write "REAP_JOB_TERMINATE_FAIL: brain subtree NOT
  // reaped (<n> process(es) still running); its processes may still be
  // running and the daemon holds no other handle to reach them".
  void terminate();

  explicit ReapJob(bool active) : active_(active) {}

 private:
  const bool active_;
  std::mutex mu_;
  std::vector<std::pair<proc::Pid, std::uint64_t>> members_;  // guarded by mu_: (pid, creation time)
};

}  // namespace kiv::deelevate

// Process queries and control: liveness, identity over time, ancestry,
// descendants, termination, image path, command line and boot time.
//
// Everything is read from /proc. A zombie (or a dead task) counts as gone:
// it runs no code and only waits for its parent to reap it. A process id can
// be reused, so records keep the pair (pid, creation time); the creation time
// here is an opaque number that is the same on every call for one process and
// differs for a later process that reuses the id, also across a reboot (the
// start tick since boot, 1/100 s, combined with the boot id). It is only ever
// compared for equality. (Two processes that get one pid within the same
// tick are not told apart; the kernel hands a pid out again only after the
// whole pid space has been used.)
//
// No operation fails visibly: what cannot be read is none, unknown, no or a
// skipped step. Pid 0 is never a real process here. Stateless; any thread.
// Answers describe a moment: a process can exit or start right after a query.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::proc {

using Pid = std::uint32_t;

// Longest ancestry chain that `ancestor_pids` walks.
inline constexpr std::size_t kMaxAncestors = 40;

// (process id, parent process id) of every live process, in /proc order.
using Snapshot = std::vector<std::pair<Pid, Pid>>;

enum class Presence { Present, Absent, Unknown };

struct Identity {
  enum class Kind { Gone, Alive, Unknown } kind = Kind::Unknown;
  std::uint64_t created = 0;  // meaningful for Alive

  static Identity gone() { return {Kind::Gone, 0}; }
  static Identity alive(std::uint64_t t) { return {Kind::Alive, t}; }
  static Identity unknown() { return {Kind::Unknown, 0}; }
  bool operator==(const Identity&) const = default;
};

std::optional<Pid> parent_pid();
std::optional<Pid> parent_of(Pid pid);

// The ancestors of this process, parent first, at most kMaxAncestors, stopping
// at pid 0 and at a cycle.
std::vector<Pid> ancestor_pids();
// One process of that walk, and whether it was live (`can_open`) when its
// stat line was read to find its parent.
struct Ancestor {
  Pid pid = 0;
  bool live = false;
  bool operator==(const Ancestor&) const = default;
};
// The walk of `ancestor_pids` with each one's liveness, every stat line read
// once.
std::vector<Ancestor> ancestors();
// The same walk from `first` with a given parent lookup.
std::vector<Pid> ancestor_chain(std::optional<Pid> first, const std::function<std::optional<Pid>(Pid)>& parent);

// Empty when /proc cannot be read. Zombies are left out.
Snapshot process_snapshot();
Presence in_snapshot(Pid pid);
// True when the process exists, is not a zombie and can be queried.
bool can_open(Pid pid);
bool pid_gone(Pid pid);
std::optional<std::uint64_t> creation_time(Pid pid);
Identity process_identity(Pid pid);

// All descendants of `root`, breadth first, `root` itself not included.
std::vector<Pid> descendant_pids(Pid root);
std::vector<Pid> descendants_in(const Snapshot& snap, Pid root);

// Sends SIGKILL to `pid` (0 is ignored). Failures are silent.
void terminate_pid(Pid pid);

// How `end_process` left a process.
enum class Ended {
  Gone,        // it had ended already, or its pid now names another process
  Terminated,  // it ended within the grace after SIGTERM
  Killed,      // it ended after SIGKILL
  Running,     // it outlived both signals, or could not be signalled
};
// Ends the process `pid` while it is still the one created at `created`
// (`creation_time`): SIGTERM and SIGCONT (a stopped process takes SIGTERM
// only once it runs), then SIGKILL when it has not ended within `grace`,
// then at most `grace` more for it to go. The signals go through a
// pidfd opened before the identity is checked, so a later process that
// reuses the pid is never hit.
Ended end_process(Pid pid, std::uint64_t created, std::chrono::milliseconds grace);

// The processes that hold a flock(2) lock on the file at `path`: those that
// /proc/locks names for its inode, each confirmed by one of its own
// descriptors that is open on that very file (device and inode) and holds
// the lock. Empty when the file does not exist or nothing holds it.
std::vector<Pid> flock_holders(const std::filesystem::path& path);
// Kills `pid`'s whole process group at once when `pid` leads a group other
// than ours, then the descendants found before that (the last found first),
// then `pid`.
void kill_tree(Pid pid);

std::optional<std::string> query_image_name(Pid pid);
std::optional<std::filesystem::path> process_image_path(Pid pid);
// The process's arguments as it was given them (argv[0] first).
std::optional<std::vector<std::string>> process_argv(Pid pid);
// The arguments joined by spaces; an argument holding a blank or a double
// quote is written in double quotes with `"` and `\` before a quote escaped.
std::optional<std::string> process_command_line(Pid pid);
// The boot moment in milliseconds since the Unix epoch.
std::optional<std::uint64_t> boot_epoch_ms();

}  // namespace kiv::proc

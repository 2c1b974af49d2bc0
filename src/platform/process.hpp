// Creating child processes: fork and exec with every choice made up front.
//
// A Command says what to run (a program path and its arguments, never a
// shell line; a bare program name may be looked up on PATH), in which
// working directory, with which environment, where its standard input,
// output and error come from and go (/dev/null unless a descriptor is
// given), how far it is detached from us, whether it dies with its creator,
// whether it waits at a start gate, and as which user it runs. Everything is
// prepared before the fork; the child does only async-signal-safe calls until
// it execs, so forking from a threaded process is safe. In the child every
// signal disposition is reset to the default (kiv ignores SIGPIPE; its
// children must not), the signal mask is cleared and every descriptor above 2
// is closed at exec: a child inherits nothing but its three standard
// descriptors.
//
// A failure of the child before or at exec (a missing program or working
// directory, a refused user switch) is reported back through a close-on-exec
// pipe, so `start` (or `Child::release` for a gated child) returns it as an
// error value. Text that exec would cut short (a NUL byte inside the program,
// an argument, the working directory or an environment entry) and an
// environment name that is empty or holds '=' are refused before the fork.
//
// A Child owns the pidfd of a direct child and is the only one that may reap
// it (`wait_for`). Destroying a Child neither kills nor reaps: the owner
// decides. A gated child that is destroyed before it is released ends
// without running the program. Child objects are used by one thread at a
// time; the functions keep no state. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace kiv::process {

using Error = platform::Error;
using Pid = pid_t;

using fd::Fd;

enum class Detach : unsigned char {
  None,        // our session and process group
  NewGroup,    // a process group of its own, led by the child
  NewSession,  // setsid: its own session and group, no controlling terminal
  DoubleFork,  // setsid in an intermediate child that ends at once: the
               // program's process is not our child and outlives us freely
};

// The identity a child switches to before it execs.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct Command {
  std::filesystem::path program;  // run as given unless `search_path`
  // A program name without '/' is the first regular, executable file of that
  // name on PATH (`find_on_path`); none is ENOENT. argv[0] stays the name.
  bool search_path = false;
  std::vector<std::string> args;  // after argv[0], which is the program
  std::optional<std::filesystem::path> cwd;  // none: ours
  // The starting environment: this process's, or exactly these "NAME=VALUE"
  // entries. Then every entry named in `env_remove` goes, then each addition
  // replaces an entry of its name or is appended.
  std::optional<std::vector<std::string>> base_env;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_add;
  // Names in `env_remove` and `env_add` match entries whatever their ASCII
  // case ("path" removes PATH), as the adapters' environment rules ask.
  bool fold_env_names = false;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  Detach detach = Detach::None;
  // PR_SET_PDEATHSIG(SIGKILL): the child is killed when the thread that
  // created it ends (the kernel ties it to the creating thread, so create
  // such children on the thread that supervises them).
  bool die_with_creator = false;
  // The child waits before exec until `Child::release`.
  bool gated = false;
  std::optional<User> user;
};

// Whether two environment names are one, ASCII case folded when `fold`.
bool same_env_name(std::string_view a, std::string_view b, bool fold);

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, or 0

  bool success() const { return signal == 0 && code == 0; }
  // The exit code, or 128 + the signal.
  int shell_code() const { return signal != 0 ? 128 + signal : code; }
  // "exit code <n>" or "signal <n>".
  std::string text() const;
};

class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child() = default;

  Pid pid() const { return pid_; }
  // False for a DoubleFork child, which is not ours to wait for.
  bool ours() const { return static_cast<bool>(pidfd_); }

  // Lets a gated child go on to exec and reports whether the exec worked.
  // A child whose gate cannot be opened is killed and reaped, and the error
  // is returned. Does nothing for a child that was not gated.
  std::expected<void, Error> release();

  // Waits at most `timeout` for the child to end and reaps it: its status,
  // or none while it still runs. After it was reaped, the same status again.
  std::expected<std::optional<ExitStatus>, Error> wait_for(std::chrono::milliseconds timeout);

  // Whether the child leads a process group of its own.
  bool leads_group() const;

  // A descriptor that becomes readable once the child has ended, for a
  // caller's own poll; -1 once it is reaped and for a child not ours. Owned
  // by the Child.
  int exit_fd() const { return pidfd_.get(); }

  // Sends `sig` to the child while it is not reaped (through its pidfd, so a
  // reused pid is never hit). ESRCH once it has ended.
  std::expected<void, Error> signal(int sig) const;

 private:
  friend std::expected<Child, Error> start(const Command&);
  Child() = default;

  Pid pid_ = 0;
  std::string program_;  // for error texts
  Fd pidfd_;             // direct children only
  Fd gate_;              // write end of the start gate, while gated
  Fd status_;            // read end of the exec report, while not yet read
  std::optional<ExitStatus> reaped_;
};

// Forks and prepares the child as `cmd` says. Not gated: returns once the
// child has exec'd (or with the error that stopped it).
std::expected<Child, Error> start(const Command& cmd);

// What a bounded run produced.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// How long a bounded run keeps reading after its child has ended: output
// pipes still open then are held by a descendant, which must not keep the
// run open.
inline constexpr std::chrono::milliseconds kOutputDrainGrace{1000};

// Runs `cmd` with its standard output and error collected and, when `input`
// is given, those bytes written to its standard input, which is then closed
// (a child that stops reading early only ends the writing). Reading, writing
// and waiting share one poll loop, so a child that writes before it has
// read all its input never stalls. The child has at most `timeout` from its
// start to end; one still running then is killed with its descendants and,
// when it leads its own group (Detach::NewGroup, kept from `cmd`; any other
// detach mode becomes None), that whole group, then reaped, and the error is
// ETIMEDOUT. Once it has ended its output is read to the end, for at most
// kOutputDrainGrace. `cmd`'s own standard descriptors and gate are ignored.
std::expected<Output, Error> run_capture(Command cmd, std::chrono::milliseconds timeout,
                                         std::optional<std::string_view> input = std::nullopt);

// The first regular, executable file called `name` in the directories of
// PATH; none when PATH is unset or nothing is found.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The path of the running executable.
std::expected<std::filesystem::path, Error> current_exe();

// The user `uid` with the primary group `gid` and the supplementary groups
// that the group database gives that user (none when the user is unknown).
User user_of(uid_t uid, gid_t gid);

// Sends SIGKILL to every process of the group `pgid`. ESRCH when the group
// has no process left.
std::expected<void, Error> kill_group(Pid pgid);

// Opens `path` for appending, creating it 0600 when missing, close-on-exec:
// the output descriptor of a child that logs to a file.
std::expected<Fd, Error> open_log(const std::filesystem::path& path);

// Points this process's standard input, output and error at /dev/null.
void stdio_to_null();
// Leaves the controlling terminal's session when this process can (it does
// not lead a process group), then points the standard descriptors at
// /dev/null: nothing of a terminal is kept.
void detach_from_terminal();
// Whether this process's standard error is a pipe.
bool stderr_is_pipe();

// This process's limits on open descriptors (RLIMIT_NOFILE).
struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises this process's soft descriptor limit to its hard limit (a process
// may always do so), so that a server meets the hard limit rather than the
// customary soft 1,024. Returns the limits in force afterwards; on failure
// the limits are as they were. Children started through this layer begin
// with the soft limit of before.
std::expected<DescriptorLimit, Error> raise_descriptor_limit();

// Raises this process's soft stack limit (RLIMIT_STACK) to `bytes` when it is
// lower, so that the main thread's stack may grow that far: Linux checks the
// limit as the stack grows, and leaves at least 128 MiB free below it at
// exec. Threads started later keep the default stack size of the limit at
// exec. Returns the soft limit in force afterwards (RLIM_INFINITY for none);
// an error, the limits as they were, when the hard limit is below `bytes` or
// the raise fails. Children started through this layer begin with the soft
// limit of before.
std::expected<std::uint64_t, Error> raise_stack_limit(std::uint64_t bytes);

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): its
// descendants that lose their parent are re-parented to it, not to init.
std::expected<void, Error> become_subreaper();

// The environment a fresh login of `uid` starts with, as "NAME=VALUE"
// entries: HOME, USER, LOGNAME and SHELL from the user database (those it
// knows) and a default PATH. Nothing of this process's environment.
std::vector<std::string> login_env(uid_t uid);

}  // namespace kiv::process

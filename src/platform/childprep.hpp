// What every fork/exec of ours shares: the checks on the texts a child is
// given, the environment and the exec arrays built before the fork, the few
// async-signal-safe steps a child takes before exec, the close-on-exec pipe
// through which a child that cannot reach its program reports why, and the
// parent's reading of that report, its pidfd and its waiting for the end.
// process.hpp (ordinary children) and pty.hpp (children on a terminal of
// ours) are built on it; nothing else forks.
//
// Functions marked "in the child" make only async-signal-safe calls and may
// run between fork and exec of a threaded process. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace kiv::childprep {

using Error = platform::Error;
using Clock = std::chrono::steady_clock;
using EnvVar = std::pair<std::string, std::string>;  // name, value

// ---- before the fork ----

// Why exec could not be given these texts as they are, or none: an empty
// program, a NUL byte in the program, an argument, the working directory,
// an environment entry or a variable's value, a variable name that is empty
// or holds '=' or a NUL. `env_entries` are whole "NAME=VALUE" entries,
// checked for NUL bytes only.
std::optional<std::string> invalid_text(std::string_view program, std::span<const std::string> args,
                                        const std::optional<std::filesystem::path>& cwd,
                                        std::span<const EnvVar> env_vars,
                                        std::span<const std::string> env_entries = {});

// Whether two environment names are one, ASCII case folded when `fold`.
bool same_env_name(std::string_view a, std::string_view b, bool fold);

// The starting environment (this process's when `base` is none) without the
// entries named in `remove`, then each addition in turn takes the place of
// the entries of its name (the first keeps its position, others go) or is
// appended: a later addition of one name wins over an earlier. Names match
// whatever their ASCII case when `fold`.
std::vector<std::string> build_env(const std::optional<std::vector<std::string>>& base,
                                   std::span<const std::string> remove, std::span<const EnvVar> add, bool fold);

// The program's path, argv (argv[0] first) and envp as the null-terminated
// arrays execve takes, and the descriptor bound the child's clean-up walks
// when the kernel cannot mark a range at once. Pointers into its own texts:
// it is neither copied nor moved, and must outlive the fork.
class ExecImage {
 public:
  ExecImage(std::string path, std::string argv0, std::span<const std::string> args, std::vector<std::string> env);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the child: marks every descriptor above 2 close-on-exec (a child
  // inherits nothing but its standard descriptors; the report pipe stays
  // usable until exec) and execs. A failed exec is reported as `stage`
  // through `report_fd`.
  [[noreturn]] void exec(int report_fd, int stage) const;

 private:
  std::string path_;
  std::vector<std::string> arg_texts_, env_texts_;
  std::vector<char*> argv_, envp_;
  long max_fd_;
};

// A pipe with both ends close-on-exec.
struct Pipe {
  fd::Fd read_end, write_end;
};
std::expected<Pipe, Error> make_pipe(const std::string& context);

// Remembers the soft descriptor limit this process had before it raised its
// own, so that children start with the limit their programs expect (some
// still size tables by it or close every descriptor up to it).
void note_inherited_descriptor_limit(std::uint64_t soft);
// Likewise the soft stack limit: a child's programs and their threads size
// their stacks by it.
void note_inherited_stack_limit(std::uint64_t soft);

// ---- in the child ----

// The soft descriptor and stack limits back to those noted, where one was.
void restore_limits();

// Every signal back to its default disposition (kiv ignores SIGPIPE; its
// children must not) and an empty signal mask.
void reset_signals();

// Puts `in`, `out` and `err` on descriptors 0, 1 and 2, each lifted above 2
// first, so that one never overwrites another. False (errno set) on failure.
bool set_stdio(int in, int out, int err);

// What a child reports when it cannot get to its program: the step (the
// caller's own numbering, never 0) and the errno.
struct Report {
  int stage = 0;
  int err = 0;
};

// Writes {stage, errno} to the report pipe's write end `fd` and ends the
// child with 127.
[[noreturn]] void report_and_exit(int fd, int stage);

// ---- in the parent ----

// After the fork and after closing its copy of the write end: the child's
// report, or none once it has exec'd (the pipe reads end-of-file).
std::optional<Report> read_report(int fd);
// `read_report`, and a child that reported is reaped.
std::optional<Report> await_exec(int report_fd, pid_t pid);

// Reads until `n` bytes came or the stream ended or failed; the count read.
std::size_t read_upto(int fd, void* buf, std::size_t n);

// A pidfd for the direct child `pid`. When none can be opened the child is
// killed and reaped and the error returned.
std::expected<fd::Fd, Error> open_pidfd(pid_t pid, const std::string& context);

// How a child ended: its exit code, or the signal that ended it.
struct Ended {
  int code = 0;
  int signal = 0;  // 0 when it exited
};

// Whether waiting reaps the child or leaves it a zombie, so that its pid
// cannot be reused until its owner reaps it.
enum class Reap : unsigned char { Now, Later };

// Waits until `deadline` for the direct child `pid`, whose pidfd is
// `pidfd`, to end: how it ended, or none while it still runs.
std::expected<std::optional<Ended>, Error> wait_exit(pid_t pid, int pidfd, Clock::time_point deadline, Reap reap);

// Reaps the direct child `pid`, waiting for it to end.
void reap_blocking(pid_t pid);

// The milliseconds left until `deadline` as poll(2) takes them: -1 without
// one, 0 once it has passed.
int poll_timeout(std::optional<Clock::time_point> deadline);

}  // namespace kiv::childprep

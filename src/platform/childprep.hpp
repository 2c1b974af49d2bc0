// What every fork/exec of ours shares: the environment and argument
// arrays built before the fork, the few async-signal-safe steps a child
// takes before exec, the close-on-exec pipe through which a child that
// cannot reach its program reports why, and the parent's reading of that
// report and of a child's end.
//
// Functions marked "in the child" make only async-signal-safe calls and may
// run between fork and exec of a threaded process. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace kiv::childprep {

using Error = platform::Error;

// The starting environment (this process's when `base` is none), without
// the entries named in `remove`, with each addition replacing the entry of
// its name or appended; a later addition of one name wins over an earlier.
std::vector<std::string> build_env(const std::optional<std::vector<std::string>>& base,
                                   const std::vector<std::string>& remove,
                                   const std::vector<std::pair<std::string, std::string>>& add);

// The program, argv (argv[0] being the program) and envp as the
// null-terminated arrays execve takes. Pointers into its own texts: it is
// neither copied nor moved, and must outlive the fork.
class ExecImage {
 public:
  ExecImage(std::string program, const std::vector<std::string>& args, std::vector<std::string> env);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  const char* program() const { return program_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::string program_;
  std::vector<std::string> arg_texts_, env_texts_;
  std::vector<char*> argv_, envp_;
};

// The highest descriptor number a child may have to mark (sysconf, or 1024).
long max_fd();

// In the child: every signal back to its default disposition (kiv ignores
// SIGPIPE; its children must not) and an empty signal mask.
void reset_signals();
// In the child: every descriptor above 2 closes at exec.
void cloexec_above_stdio(long max_fd);

// What a child reports when it cannot get to its program: the step (the
// caller's own numbering, never 0) and the errno.
struct Report {
  int stage = 0;
  int err = 0;
};

// The report pipe: created before the fork, both ends close-on-exec, so the
// parent reads end-of-file once the child has exec'd.
struct ReportPipe {
  fd::Fd read_end, write_end;
};
std::expected<ReportPipe, Error> report_pipe(const std::string& context);
// In the child: writes {stage, errno} to `fd` and ends the child with 127.
[[noreturn]] void report_and_exit(int fd, int stage);
// In the parent, after the fork and after closing its copy of the write
// end: the child's report, or none once it has exec'd.
std::optional<Report> read_report(int fd);

// Reads until `n` bytes came or the stream ended or failed; the count read.
std::size_t read_upto(int fd, void* buf, std::size_t n);

// A pidfd for the direct child `pid`.
std::expected<fd::Fd, Error> open_pidfd(pid_t pid, const std::string& context);
// Reaps the direct child `pid`, waiting for it to end.
void reap_blocking(pid_t pid);

}  // namespace kiv::childprep

#include "platform/childprep.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

extern char** environ;

namespace kiv::childprep {

namespace {

// Where sysconf cannot tell how many descriptors a process may have.
constexpr long kFallbackMaxFd = 1024;

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::string> invalid_text(std::string_view program, std::span<const std::string> args,
                                        const std::optional<std::filesystem::path>& cwd,
                                        std::span<const EnvVar> env_vars, std::span<const std::string> env_entries) {
  if (program.empty()) return "the program is empty";
  if (has_nul(program)) return "the program contains a NUL byte";
  if (std::ranges::any_of(args, has_nul)) return "an argument contains a NUL byte";
  if (cwd && has_nul(cwd->native())) return "the working directory contains a NUL byte";
  if (std::ranges::any_of(env_entries, has_nul)) return "an environment entry contains a NUL byte";
  for (const auto& [name, value] : env_vars) {
    if (has_nul(name)) return "an environment variable name contains a NUL byte";
    if (name.empty() || name.find('=') != std::string::npos)
      return "invalid environment variable name \"" + name + "\"";
    if (has_nul(value)) return "the value of environment variable " + name + " contains a NUL byte";
  }
  return std::nullopt;
}

bool same_env_name(std::string_view a, std::string_view b, bool fold) {
  if (!fold) return a == b;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string> build_env(const std::optional<std::vector<std::string>>& base,
                                   std::span<const std::string> remove, std::span<const EnvVar> add, bool fold) {
  std::vector<std::string> env;
  if (base) {
    env = *base;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [&](const std::string& entry) {
    return std::ranges::any_of(remove, [&](const std::string& r) { return same_env_name(r, env_name(entry), fold); });
  });
  for (const auto& [name, value] : add) {
    auto named = [&](const std::string& entry) { return same_env_name(env_name(entry), name, fold); };
    std::string entry = name + "=" + value;
    auto first = std::ranges::find_if(env, named);
    if (first == env.end()) {
      env.push_back(std::move(entry));
      continue;
    }
    *first = std::move(entry);
    env.erase(std::remove_if(first + 1, env.end(), named), env.end());
  }
  return env;
}

ExecImage::ExecImage(std::string path, std::string argv0, std::span<const std::string> args,
                     std::vector<std::string> env)
    : path_(std::move(path)), env_texts_(std::move(env)) {
  arg_texts_.reserve(args.size() + 1);
  arg_texts_.push_back(std::move(argv0));
  arg_texts_.insert(arg_texts_.end(), args.begin(), args.end());
  for (auto& a : arg_texts_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_texts_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  const long m = ::sysconf(_SC_OPEN_MAX);
  max_fd_ = m > 0 ? m : kFallbackMaxFd;
}

void ExecImage::exec(int report_fd, int stage) const {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < max_fd_; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(path_.c_str(), argv_.data(), envp_.data());
  report_and_exit(report_fd, stage);
}

std::expected<Pipe, Error> make_pipe(const std::string& context) {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(platform::sys_error(context));
  return Pipe{fd::Fd(fds[0]), fd::Fd(fds[1])};
}

namespace {

// Zero: nothing noted. Lock-free, so a child may read them after fork.
std::atomic<std::uint64_t> inherited_descriptor_limit{0};
std::atomic<std::uint64_t> inherited_stack_limit{0};

// In the child: the soft `resource` limit down to `noted`, if one was noted.
void restore_limit(decltype(RLIMIT_STACK) resource, const std::atomic<std::uint64_t>& noted) {
  const std::uint64_t soft = noted.load();
  if (soft == 0) return;
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur <= soft) return;
  lim.rlim_cur = static_cast<rlim_t>(soft);
  (void)::setrlimit(resource, &lim);
}

}  // namespace

void note_inherited_descriptor_limit(std::uint64_t soft) { inherited_descriptor_limit.store(soft); }
void note_inherited_stack_limit(std::uint64_t soft) { inherited_stack_limit.store(soft); }

void restore_limits() {
  restore_limit(RLIMIT_NOFILE, inherited_descriptor_limit);
  restore_limit(RLIMIT_STACK, inherited_stack_limit);
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool set_stdio(int in, int out, int err) {
  // The lifted copies close at exec; dup2 makes 0, 1 and 2 without the flag.
  const std::array<int, 3> lifted{::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                                  ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
  for (int target = 0; target < 3; ++target) {
    if (lifted[target] < 0 || ::dup2(lifted[target], target) < 0) return false;
  }
  return true;
}

void report_and_exit(int fd, int stage) {
  const Report r{stage, errno};
  (void)!::write(fd, &r, sizeof r);
  ::_exit(127);
}

std::size_t read_upto(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

std::optional<Report> read_report(int fd) {
  Report r{};
  if (read_upto(fd, &r, sizeof r) == sizeof r) return r;
  return std::nullopt;
}

std::optional<Report> await_exec(int report_fd, pid_t pid) {
  auto r = read_report(report_fd);
  if (r) reap_blocking(pid);
  return r;
}

std::expected<fd::Fd, Error> open_pidfd(pid_t pid, const std::string& context) {
  fd::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) return pidfd;
  const Error e = platform::sys_error(context);
  ::kill(pid, SIGKILL);
  reap_blocking(pid);
  return std::unexpected(e);
}

std::expected<std::optional<Ended>, Error> wait_exit(pid_t pid, int pidfd, Clock::time_point deadline, Reap reap) {
  const int keep = reap == Reap::Later ? WNOWAIT : 0;
  auto failed = [&] { return std::unexpected(platform::sys_error("wait for pid " + std::to_string(pid))); };
  while (true) {
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) return std::optional<Ended>{};
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | keep) != 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (info.si_pid == 0) continue;  // not yet waitable
    if (info.si_code == CLD_EXITED) return Ended{info.si_status, 0};
    return Ended{0, info.si_status};
  }
}

void reap_blocking(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace kiv::childprep

#include "platform/childprep.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

extern char** environ;

namespace kiv::childprep {

namespace {

constexpr long kFallbackMaxFd = 1024;

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> build_env(const std::optional<std::vector<std::string>>& base,
                                   const std::vector<std::string>& remove,
                                   const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> env;
  if (base) {
    env = *base;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [&](const std::string& entry) {
    const std::string_view name = env_name(entry);
    for (const auto& r : remove)
      if (r == name) return true;
    return false;
  });
  for (const auto& [name, value] : add) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return env_name(e) == name; });
    if (same != env.end())
      *same = std::move(entry);
    else
      env.push_back(std::move(entry));
  }
  return env;
}

ExecImage::ExecImage(std::string program, const std::vector<std::string>& args, std::vector<std::string> env)
    : program_(std::move(program)), env_texts_(std::move(env)) {
  arg_texts_.reserve(args.size() + 1);
  arg_texts_.push_back(program_);
  arg_texts_.insert(arg_texts_.end(), args.begin(), args.end());
  for (auto& a : arg_texts_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_texts_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

long max_fd() {
  const long m = ::sysconf(_SC_OPEN_MAX);
  return m > 0 ? m : kFallbackMaxFd;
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

void cloexec_above_stdio(long max_fd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::expected<ReportPipe, Error> report_pipe(const std::string& context) {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(platform::sys_error(context));
  return ReportPipe{fd::Fd(fds[0]), fd::Fd(fds[1])};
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

std::expected<fd::Fd, Error> open_pidfd(pid_t pid, const std::string& context) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::unexpected(platform::sys_error(context));
  return fd::Fd(fd);
}

void reap_blocking(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kiv::childprep

#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/childprep.hpp"
#include "platform/proc.hpp"

namespace kiv::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool same_env_name(std::string_view a, std::string_view b, bool fold) { return childprep::same_env_name(a, b, fold); }

std::string ExitStatus::text() const {
  return signal != 0 ? "signal " + std::to_string(signal) : "exit code " + std::to_string(code);
}

namespace {

// The steps of the child, for its report.
enum class Stage : int { Session = 1, DeathSignal, Stdio, Groups, Gid, Uid, Cwd, Fork, Exec };

const char* stage_text(Stage s) {
  switch (s) {
    case Stage::Session:
      return "detach";
    case Stage::DeathSignal:
      return "set the parent-death signal of";
    case Stage::Stdio:
      return "set up the standard descriptors of";
    case Stage::Groups:
      return "set the groups of";
    case Stage::Gid:
      return "set the group id of";
    case Stage::Uid:
      return "set the user id of";
    case Stage::Cwd:
      return "enter the working directory of";
    case Stage::Fork:
      return "fork the detached process of";
    case Stage::Exec:
      return "exec";
  }
  return "start";
}

// Everything the child needs, built before the fork; it borrows from the
// Command and the image, which outlive the fork.
struct Prepared {
  const childprep::ExecImage& image;
  const char* cwd = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // -1: /dev/null
  Detach detach = Detach::None;
  bool die_with_creator = false;
  pid_t creator = 0;
  const User* user = nullptr;
  int gate_rd = -1;
  int gate_wr = -1;  // the parent's end: closed in the child, or the gate never reads end-of-file
  int status_wr = -1;
  int pid_wr = -1;
};

// ---- in the child: async-signal-safe calls only ----

[[noreturn]] void fail(const Prepared& p, Stage stage) { childprep::report_and_exit(p.status_wr, static_cast<int>(stage)); }

void setup_stdio(const Prepared& p) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail(p, Stage::Stdio);
  auto or_null = [&](int fd) { return fd >= 0 ? fd : null_fd; };
  if (!childprep::set_stdio(or_null(p.in_fd), or_null(p.out_fd), or_null(p.err_fd))) fail(p, Stage::Stdio);
}

[[noreturn]] void exec_program(const Prepared& p) {
  if (p.die_with_creator) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(p, Stage::DeathSignal);
    // The creator may have gone before the signal was armed.
    if (::getppid() != p.creator) ::_exit(127);
  }
  setup_stdio(p);
  if (p.user) {
    if (::setgroups(p.user->groups.size(), p.user->groups.data()) != 0) fail(p, Stage::Groups);
    if (::setgid(p.user->gid) != 0) fail(p, Stage::Gid);
    if (::setuid(p.user->uid) != 0) fail(p, Stage::Uid);
    if (::getuid() != p.user->uid || ::geteuid() != p.user->uid) {
      errno = EPERM;
      fail(p, Stage::Uid);
    }
  }
  // After the user switch, so the directory is entered with the user's rights.
  if (p.cwd && ::chdir(p.cwd) != 0) fail(p, Stage::Cwd);
  if (p.gate_rd >= 0) {
    ::close(p.gate_wr);
    char go = 0;
    ssize_t n;
    while ((n = ::read(p.gate_rd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(127);  // abandoned before release
  }
  p.image.exec(p.status_wr, static_cast<int>(Stage::Exec));
}

[[noreturn]] void child_main(const Prepared& p) {
  childprep::reset_signals();
  childprep::restore_limits();
  switch (p.detach) {
    case Detach::None:
      break;
    case Detach::NewGroup:
      if (::setpgid(0, 0) != 0) fail(p, Stage::Session);
      break;
    case Detach::NewSession:
      if (::setsid() < 0) fail(p, Stage::Session);
      break;
    case Detach::DoubleFork: {
      if (::setsid() < 0) fail(p, Stage::Session);
      const pid_t grandchild = ::fork();
      if (grandchild < 0) fail(p, Stage::Fork);
      if (grandchild == 0) exec_program(p);
      (void)!::write(p.pid_wr, &grandchild, sizeof grandchild);
      ::_exit(0);
    }
  }
  exec_program(p);
}

// ---- in the parent ----

Error report_error(const childprep::Report& r, const std::string& program) {
  return platform::sys_error(std::string(stage_text(static_cast<Stage>(r.stage))) + " " + program, r.err);
}

}  // namespace

std::expected<Child, Error> start(const Command& cmd) {
  const std::string name = cmd.program.string();
  const auto base_entries = cmd.base_env ? std::span<const std::string>(*cmd.base_env) : std::span<const std::string>();
  if (auto bad = childprep::invalid_text(name, cmd.args, cmd.cwd, cmd.env_add, base_entries))
    return std::unexpected(platform::plain_error("start " + name, *bad));
  std::string program = name;
  if (cmd.search_path && name.find('/') == std::string::npos) {
    auto found = find_on_path(name);
    if (!found) return std::unexpected(platform::sys_error("exec " + name, ENOENT));
    program = found->string();
  }
  const childprep::ExecImage image(
      program, name, cmd.args, childprep::build_env(cmd.base_env, cmd.env_remove, cmd.env_add, cmd.fold_env_names));

  const std::string what = "start " + program;
  auto status = childprep::make_pipe(what);
  if (!status) return std::unexpected(status.error());
  childprep::Pipe pid_pipe;  // the grandchild's pid, from a double fork
  if (cmd.detach == Detach::DoubleFork) {
    auto made = childprep::make_pipe(what);
    if (!made) return std::unexpected(made.error());
    pid_pipe = std::move(*made);
  }
  Fd gate_rd, gate_wr;
  const bool gated = cmd.gated && cmd.detach != Detach::DoubleFork;
  if (gated) {
    // A socket, so that releasing a child that has died fails with EPIPE
    // instead of raising SIGPIPE.
    std::array<int, 2> gate{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate.data()) != 0)
      return std::unexpected(platform::sys_error(what));
    gate_rd = Fd(gate[0]);
    gate_wr = Fd(gate[1]);
  }
  const Prepared p{.image = image,
                   .cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr,
                   .in_fd = cmd.stdin_fd,
                   .out_fd = cmd.stdout_fd,
                   .err_fd = cmd.stderr_fd,
                   .detach = cmd.detach,
                   .die_with_creator = cmd.die_with_creator && cmd.detach != Detach::DoubleFork,
                   .creator = ::getpid(),
                   .user = cmd.user ? &*cmd.user : nullptr,
                   .gate_rd = gate_rd.get(),
                   .gate_wr = gate_wr.get(),
                   .status_wr = status->write_end.get(),
                   .pid_wr = pid_pipe.write_end.get()};

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(platform::sys_error(what));
  if (pid == 0) child_main(p);

  status->write_end.reset();
  pid_pipe.write_end.reset();
  gate_rd.reset();

  Child child;
  child.program_ = program;
  child.status_ = std::move(status->read_end);
  if (cmd.detach == Detach::DoubleFork) {
    pid_t grandchild = 0;
    const bool got =
        childprep::read_upto(pid_pipe.read_end.get(), &grandchild, sizeof grandchild) == sizeof grandchild;
    childprep::reap_blocking(pid);  // the intermediate ends at once
    if (auto r = childprep::read_report(child.status_.get())) return std::unexpected(report_error(*r, program));
    if (!got) return std::unexpected(platform::plain_error(what, "the detaching process ended early"));
    child.pid_ = grandchild;
    child.status_.reset();
    return child;
  }

  child.pid_ = pid;
  auto pidfd = childprep::open_pidfd(pid, "open a pidfd for " + program);
  if (!pidfd) return std::unexpected(pidfd.error());
  child.pidfd_ = std::move(*pidfd);
  if (cmd.detach == Detach::NewGroup) ::setpgid(pid, pid);  // also done by the child; whichever runs first
  if (gated) {
    child.gate_ = std::move(gate_wr);
    return child;
  }
  if (auto r = childprep::await_exec(child.status_.get(), pid)) return std::unexpected(report_error(*r, program));
  child.status_.reset();
  return child;
}

std::expected<void, Error> Child::release() {
  if (!gate_) return {};
  const char go = 1;
  const bool sent = ::send(gate_.get(), &go, 1, MSG_NOSIGNAL) == 1;
  const Error send_error = platform::sys_error("release the start gate of pid " + std::to_string(pid_));
  gate_.reset();
  if (!sent) {
    (void)signal(SIGKILL);
    (void)wait_for(std::chrono::hours(1));
    return std::unexpected(send_error);
  }
  auto r = childprep::read_report(status_.get());
  status_.reset();
  if (r) {
    (void)wait_for(std::chrono::hours(1));
    return std::unexpected(report_error(*r, program_));
  }
  return {};
}

std::expected<std::optional<ExitStatus>, Error> Child::wait_for(std::chrono::milliseconds timeout) {
  if (reaped_) return reaped_;
  if (!pidfd_) return std::unexpected(platform::plain_error("wait for pid " + std::to_string(pid_), "not our child"));
  auto ended = childprep::wait_exit(pid_, pidfd_.get(), Clock::now() + timeout, childprep::Reap::Now);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return std::optional<ExitStatus>{};
  reaped_ = ExitStatus{(*ended)->code, (*ended)->signal};
  pidfd_.reset();
  return reaped_;
}

std::expected<void, Error> Child::signal(int sig) const {
  if (!pidfd_) return std::unexpected(platform::sys_error("signal pid " + std::to_string(pid_), ESRCH));
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
    return std::unexpected(platform::sys_error("signal pid " + std::to_string(pid_)));
  return {};
}

bool Child::leads_group() const { return ::getpgid(pid_) == pid_; }

namespace {

// How long a killed child may take to be reaped.
constexpr std::chrono::milliseconds kReapAfterKill{10'000};
constexpr std::size_t kReadChunk = 64 * 1024;

// write(2) that raises no SIGPIPE when the reader has gone (the caller sees
// EPIPE): the signal is blocked on this thread for the call and, when the
// write raised it, taken off again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t r = ::write(fd, data, n);
  const int saved = errno;
  if (r < 0 && saved == EPIPE && !already_pending) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// Kills a child that overran its time with whatever it started, and reaps it.
void kill_and_reap(Child& child) {
  proc::kill_tree(static_cast<proc::Pid>(child.pid()));
  (void)child.signal(SIGKILL);
  (void)child.wait_for(kReapAfterKill);
}

}  // namespace

std::expected<Output, Error> run_capture(Command cmd, std::chrono::milliseconds timeout,
                                         std::optional<std::string_view> input) {
  const std::string what = "run " + cmd.program.string();
  auto out = childprep::make_pipe(what);
  if (!out) return std::unexpected(out.error());
  auto err = childprep::make_pipe(what);
  if (!err) return std::unexpected(err.error());
  childprep::Pipe in;  // only with input
  if (input) {
    auto made = childprep::make_pipe(what);
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
    // Only our end: the child's reads stay blocking.
    if (::fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(platform::sys_error(what));
  }
  Fd &out_rd = out->read_end, &out_wr = out->write_end;
  Fd &err_rd = err->read_end, &err_wr = err->write_end;
  Fd &in_rd = in.read_end, &in_wr = in.write_end;
  cmd.stdin_fd = in_rd.get();
  cmd.stdout_fd = out_wr.get();
  cmd.stderr_fd = err_wr.get();
  if (cmd.detach != Detach::NewGroup) cmd.detach = Detach::None;
  cmd.gated = false;
  auto child = start(cmd);
  if (!child) return std::unexpected(child.error());
  in_rd.reset();
  out_wr.reset();
  err_wr.reset();

  Output result;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> drain_until;  // set once the child has ended
  std::string_view pending = input.value_or(std::string_view{});
  if (pending.empty()) in_wr.reset();
  std::string chunk(kReadChunk, '\0');
  std::array<Fd*, 2> readers{&out_rd, &err_rd};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  // Reaps the child if it has ended; a failure to ask ends the run.
  std::optional<Error> failure;
  auto note_exit = [&] {
    auto status = child->wait_for(std::chrono::milliseconds(0));
    if (!status) {
      failure = status.error();
    } else if (*status) {
      result.status = **status;
      drain_until = Clock::now() + kOutputDrainGrace;
      in_wr.reset();
    }
  };
  while (!drain_until || out_rd || err_rd) {
    if (!drain_until && Clock::now() >= deadline) note_exit();  // an end at the deadline still counts
    if (failure) break;
    const auto until = drain_until.value_or(deadline);
    if (Clock::now() >= until) {
      if (drain_until) break;  // what a descendant still holds open is not waited for
      kill_and_reap(*child);
      return std::unexpected(
          platform::sys_error(what + " (gave up after " + std::to_string(timeout.count()) + "ms)", ETIMEDOUT));
    }
    // Slots: standard output, standard error, standard input, the child's end.
    std::array<pollfd, 4> pfds{pollfd{out_rd.get(), POLLIN, 0}, pollfd{err_rd.get(), POLLIN, 0},
                               pollfd{in_wr.get(), POLLOUT, 0}, pollfd{child->exit_fd(), POLLIN, 0}};
    const int n = ::poll(pfds.data(), pfds.size(), childprep::poll_timeout(until));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = platform::sys_error(what);
      break;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (pfds[i].revents == 0) continue;
      const ssize_t r = ::read(readers[i]->get(), chunk.data(), chunk.size());
      if (r > 0) {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        readers[i]->reset();
      }
    }
    if (pfds[2].revents != 0) {
      const ssize_t w = write_without_sigpipe(in_wr.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      // A reader that has gone (EPIPE) ends the writing; so does the last byte.
      if (pending.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) in_wr.reset();
    }
    if (pfds[3].revents != 0) note_exit();
  }
  if (failure) {
    kill_and_reap(*child);
    return std::unexpected(*failure);
  }
  return result;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<fs::path, Error> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(platform::sys_error("find the running executable", ec.value()));
  return p;
}

namespace {

constexpr std::string_view kLoginPath = "/usr/local/bin:/usr/bin:/bin";

struct Passwd {
  std::string name, dir, shell;
};

std::optional<Passwd> passwd_of(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  return Passwd{text(found->pw_name), text(found->pw_dir), text(found->pw_shell)};
}

}  // namespace

User user_of(uid_t uid, gid_t gid) {
  User u{uid, gid, {}};
  auto pw = passwd_of(uid);
  if (!pw) return u;
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(pw->name.c_str(), gid, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n));
  groups.resize(static_cast<std::size_t>(n));
  u.groups = std::move(groups);
  return u;
}

std::expected<void, Error> kill_group(Pid pgid) {
  if (pgid <= 1) return std::unexpected(platform::sys_error("kill process group " + std::to_string(pgid), EINVAL));
  if (::kill(-pgid, SIGKILL) != 0)
    return std::unexpected(platform::sys_error("kill process group " + std::to_string(pgid)));
  return {};
}

std::expected<Fd, Error> open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(platform::sys_error("open " + path.string()));
  return Fd(fd);
}

void stdio_to_null() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int target = 0; target <= 2; ++target) ::dup2(null_fd, target);
  if (null_fd > 2)
    ::close(null_fd);
  else
    ::fcntl(null_fd, F_SETFD, 0);  // it is a standard descriptor now; keep it across exec
}

void detach_from_terminal() {
  if (::getpgrp() != ::getpid()) ::setsid();
  stdio_to_null();
}

bool stderr_is_pipe() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

std::expected<DescriptorLimit, Error> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(platform::sys_error("read the descriptor limit"));
  if (lim.rlim_cur < lim.rlim_max) {
    const rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(platform::sys_error("raise the descriptor limit from " + std::to_string(lim.rlim_cur) +
                                                 " to " + std::to_string(lim.rlim_max)));
    }
    childprep::note_inherited_descriptor_limit(static_cast<std::uint64_t>(lim.rlim_cur));
    lim = raised;
  }
  return DescriptorLimit{static_cast<std::uint64_t>(lim.rlim_cur), static_cast<std::uint64_t>(lim.rlim_max)};
}

std::expected<std::uint64_t, Error> raise_stack_limit(std::uint64_t bytes) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_STACK, &lim) != 0) return std::unexpected(platform::sys_error("read the stack limit"));
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= bytes) return static_cast<std::uint64_t>(lim.rlim_cur);
  const std::string context =
      "raise the stack limit from " + std::to_string(lim.rlim_cur) + " to " + std::to_string(bytes) + " bytes";
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < bytes)
    return std::unexpected(platform::plain_error(context, "the hard limit is " + std::to_string(lim.rlim_max)));
  const rlimit raised{static_cast<rlim_t>(bytes), lim.rlim_max};
  if (::setrlimit(RLIMIT_STACK, &raised) != 0) return std::unexpected(platform::sys_error(context));
  childprep::note_inherited_stack_limit(static_cast<std::uint64_t>(lim.rlim_cur));
  return bytes;
}

std::expected<void, Error> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(platform::sys_error("become a child subreaper"));
  return {};
}

std::vector<std::string> login_env(uid_t uid) {
  std::vector<std::string> env;
  if (auto pw = passwd_of(uid)) {
    if (!pw->dir.empty()) env.push_back("HOME=" + pw->dir);
    if (!pw->name.empty()) {
      env.push_back("USER=" + pw->name);
      env.push_back("LOGNAME=" + pw->name);
    }
    if (!pw->shell.empty()) env.push_back("SHELL=" + pw->shell);
  }
  env.push_back("PATH=" + std::string(kLoginPath));
  return env;
}

}  // namespace kiv::process

#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>

#include "platform/childprep.hpp"
#include "platform/proc.hpp"

namespace kiv::pty {

namespace fs = std::filesystem;

struct Console {
  fd::Fd master;  // non-blocking; every wait on it goes through poll
  fd::Fd hangup;  // read end of the surface's hang-up pipe: ready once the surface is gone
};

class PtySurface {
 public:
  PtySurface(pid_t pid, std::shared_ptr<Console> console, fd::Fd hangup_writer, fd::Fd pidfd)
      : pid_(pid),
        writer_(std::make_shared<Writer>(console)),
        hangup_writer_(std::move(hangup_writer)),
        console_(std::move(console)),
        pidfd_(std::move(pidfd)),
        reader_(ByteSource(console_)) {}
  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;
  ~PtySurface();

  const pid_t pid_;
  const WriterHandle writer_;
  fd::Fd hangup_writer_;  // closed when the surface goes

  std::mutex console_mu_;
  // Guarded by console_mu_ (resizing):
  std::shared_ptr<Console> console_;

  std::mutex child_mu_;
  // Guarded by child_mu_ (waiting):
  fd::Fd pidfd_;
  std::optional<ExitStatus> exit_;

  std::mutex killer_mu_;  // one kill at a time

  std::mutex reader_mu_;
  // Guarded by reader_mu_:
  std::optional<ByteSource> reader_;
};

namespace {

PtyError error_of(PtyError::Kind kind, const platform::Error& e) { return PtyError{kind, e.text()}; }

PtyError io_error(const std::string& context, int err = errno) {
  return error_of(PtyError::Kind::Io, platform::sys_error(context, err));
}

enum class Ready { Fd, Closed, Woken, TimedOut, Failed };

// Waits until the master is ready for `events`, the surface is gone, `wake`
// (when not -1) fires or `deadline` passes.
Ready wait_ready(const Console& c, short events, int wake, std::optional<Clock::time_point> deadline) {
  while (true) {
    std::array<pollfd, 3> fds{pollfd{c.master.get(), events, 0}, pollfd{c.hangup.get(), POLLIN, 0},
                              pollfd{wake, POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), childprep::poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Failed;
    if (n == 0) return Ready::TimedOut;
    if (fds[1].revents != 0) return Ready::Closed;
    if (fds[2].revents != 0) return Ready::Woken;
    return Ready::Fd;
  }
}

bool surface_gone(const Console& c) {
  pollfd p{c.hangup.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

winsize winsize_of(SurfaceSize s) { return winsize{s.rows, s.cols, s.pixel_width, s.pixel_height}; }

// The steps of the child, for its report.
enum Stage : int { kSession = 1, kTerminal, kStdio, kChdir, kExec };

std::string stage_context(int stage, const Command& cmd) {
  const std::string program = cmd.program.string();
  switch (stage) {
    case kSession:
      return "start a session for " + program;
    case kTerminal:
      return "take the console as the terminal of " + program;
    case kStdio:
      return "set up the standard descriptors of " + program;
    case kChdir:
      return "change to the directory " + cmd.cwd.value_or("").string() + " for " + program;
    default:
      return "exec " + program;
  }
}

// In the child: async-signal-safe calls only.
[[noreturn]] void child_main(const childprep::ExecImage& image, int terminal, const char* cwd, int report) {
  childprep::reset_signals();
  childprep::restore_limits();
  if (::setsid() < 0) childprep::report_and_exit(report, kSession);
  if (::ioctl(terminal, TIOCSCTTY, 0) < 0) childprep::report_and_exit(report, kTerminal);
  if (!childprep::set_stdio(terminal, terminal, terminal)) childprep::report_and_exit(report, kStdio);
  if (cwd != nullptr && ::chdir(cwd) < 0) childprep::report_and_exit(report, kChdir);
  image.exec(report, kExec);
}

// The console's two sides and the hang-up pipe, before the child exists.
struct Opened {
  std::shared_ptr<Console> console;
  fd::Fd terminal;
  fd::Fd hangup_writer;
};

std::expected<Opened, PtyError> open_console(SurfaceSize size) {
  auto fail = [](const std::string& what) {
    return std::unexpected(error_of(PtyError::Kind::Open, platform::sys_error(what)));
  };
  auto console = std::make_shared<Console>();
  console->master = fd::Fd(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!console->master) return fail("open /dev/ptmx");
  if (::unlockpt(console->master.get()) != 0) return fail("unlock the console");
  const winsize ws = winsize_of(size);
  if (::ioctl(console->master.get(), TIOCSWINSZ, &ws) != 0) return fail("set the console size");
  fd::Fd terminal(::ioctl(console->master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return fail("open the console's terminal side");
  auto hangup = childprep::make_pipe("make the console's hang-up pipe");
  if (!hangup) return std::unexpected(error_of(PtyError::Kind::Open, hangup.error()));
  console->hangup = std::move(hangup->read_end);
  return Opened{std::move(console), std::move(terminal), std::move(hangup->write_end)};
}

}  // namespace

std::string PtyError::text() const {
  switch (kind) {
    case Kind::Open:
      return "failed to open a pty: " + detail;
    case Kind::Spawn:
      return "failed to spawn a child under the pty: " + detail;
    case Kind::Io:
      return "surface i/o failed: " + detail;
    case Kind::ReaderTaken:
      break;
  }
  return "the surface reader was already taken";
}

SurfaceSize pty_size(uint16_t rows, uint16_t cols) { return SurfaceSize{rows, cols, 0, 0}; }

// ---- output stream ----

ByteSource::ByteSource(std::shared_ptr<Console> console)
    : console_(std::move(console)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::expected<std::size_t, PtyError> ByteSource::read(std::span<char> buf, std::stop_token stop) {
  if (!wake_) return std::unexpected(io_error("make the reader's wake-up descriptor"));
  std::stop_callback on_stop(stop, [fd = wake_.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    switch (wait_ready(*console_, POLLIN, wake_.get(), std::nullopt)) {
      case Ready::Closed:
      case Ready::Woken:
        return 0;
      case Ready::Failed:
        return std::unexpected(io_error("wait for console output"));
      case Ready::Fd:
      case Ready::TimedOut:
        break;
    }
    const ssize_t n = ::read(console_->master.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == EIO) return 0;  // every holder of the terminal side has closed it
    return std::unexpected(io_error("read console output"));
  }
  return 0;
}

// ---- input stream ----

Writer::Writer(std::shared_ptr<Console> console) : console_(std::move(console)) {}

std::expected<void, PtyError> Writer::write(std::string_view bytes, std::optional<Clock::time_point> deadline) {
  const std::string what = "write to the console";
  std::unique_lock lock(mu_, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    return std::unexpected(io_error(what, ETIMEDOUT));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (surface_gone(*console_)) return std::unexpected(io_error(what, EPIPE));
    const ssize_t n = ::write(console_->master.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(io_error(what));
    switch (wait_ready(*console_, POLLOUT, -1, deadline)) {
      case Ready::Fd:
        break;
      case Ready::Closed:
      case Ready::Woken:
        return std::unexpected(io_error(what, EPIPE));
      case Ready::TimedOut:
        return std::unexpected(io_error(what, ETIMEDOUT));
      case Ready::Failed:
        return std::unexpected(io_error(what));
    }
  }
  return {};  // a terminal keeps no buffer of ours: nothing to flush
}

// ---- the surface ----

std::expected<std::shared_ptr<PtySurface>, PtyError> spawn_pty_child(
    std::string_view program, const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
    const std::vector<std::pair<std::string, std::string>>& env, SurfaceSize size) {
  Command cmd{fs::path(program), args, cwd, env};
  if (!program.empty() && program.find('/') == std::string_view::npos) {
    auto found = process::find_on_path(program);
    if (!found)
      return std::unexpected(
          error_of(PtyError::Kind::Spawn, platform::sys_error("find " + std::string(program) + " on PATH", ENOENT)));
    cmd.program = std::move(*found);
  }
  // Relative to our directory, not the child's.
  if (cmd.program.is_relative() && !cmd.program.empty()) {
    std::error_code ec;
    if (auto abs = fs::absolute(cmd.program, ec); !ec) cmd.program = std::move(abs);
  }
  return open_surface(cmd, size);
}

std::expected<std::shared_ptr<PtySurface>, PtyError> open_surface(const Command& cmd, SurfaceSize size) {
  if (auto bad = childprep::invalid_text(cmd.program.native(), cmd.args, cmd.cwd, cmd.env))
    return std::unexpected(
        error_of(PtyError::Kind::Spawn, platform::plain_error("start " + cmd.program.string(), *bad)));
  auto opened = open_console(size);
  if (!opened) return std::unexpected(opened.error());

  const std::string what = "start " + cmd.program.string();
  auto report = childprep::make_pipe(what);
  if (!report) return std::unexpected(error_of(PtyError::Kind::Spawn, report.error()));
  std::vector<std::pair<std::string, std::string>> env_add{{"TERM", std::string(kTermType)}};
  env_add.insert(env_add.end(), cmd.env.begin(), cmd.env.end());
  const std::string program = cmd.program.string();
  const childprep::ExecImage image(program, program, cmd.args, childprep::build_env(std::nullopt, {}, env_add, false));

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(error_of(PtyError::Kind::Spawn, platform::sys_error(what)));
  if (pid == 0) child_main(image, opened->terminal.get(), cmd.cwd ? cmd.cwd->c_str() : nullptr, report->write_end.get());

  // The child has its own copies; ours would keep the output stream from ever ending.
  opened->terminal.reset();
  report->write_end.reset();
  if (auto r = childprep::await_exec(report->read_end.get(), pid))
    return std::unexpected(error_of(PtyError::Kind::Spawn, platform::sys_error(stage_context(r->stage, cmd), r->err)));
  auto pidfd = childprep::open_pidfd(pid, "open a pidfd for " + program);
  if (!pidfd) return std::unexpected(error_of(PtyError::Kind::Spawn, pidfd.error()));
  return std::make_shared<PtySurface>(pid, std::move(opened->console), std::move(opened->hangup_writer),
                                      std::move(*pidfd));
}

PtySurface::~PtySurface() {
  hangup_writer_.reset();
  kill_child(*this);
  // The last user is gone; nobody else waits on the child now.
  (void)childprep::wait_exit(pid_, pidfd_.get(), Clock::now() + kReapWait, childprep::Reap::Now);
}

std::optional<uint32_t> child_pid(const PtySurface& surface) { return static_cast<uint32_t>(surface.pid_); }

std::expected<void, PtyError> write_input(PtySurface& surface, std::string_view bytes) {
  return surface.writer_->write(bytes);
}

std::expected<void, PtyError> resize_surface(PtySurface& surface, SurfaceSize size) {
  std::lock_guard lock(surface.console_mu_);
  const winsize ws = winsize_of(size);
  if (::ioctl(surface.console_->master.get(), TIOCSWINSZ, &ws) != 0)
    return std::unexpected(io_error("resize the console"));
  return {};
}

std::expected<ByteSource, PtyError> take_reader(PtySurface& surface) {
  std::lock_guard lock(surface.reader_mu_);
  if (!surface.reader_) return std::unexpected(PtyError{PtyError::Kind::ReaderTaken, {}});
  ByteSource source = std::move(*surface.reader_);
  surface.reader_.reset();
  return source;
}

WriterHandle writer_handle(const PtySurface& surface) { return surface.writer_; }

std::expected<std::optional<ExitStatus>, PtyError> wait_child(PtySurface& surface, std::chrono::milliseconds timeout) {
  std::lock_guard lock(surface.child_mu_);
  if (surface.exit_) return surface.exit_;
  // Noted, not reaped: the pid stays the child's until the surface goes.
  auto ended =
      childprep::wait_exit(surface.pid_, surface.pidfd_.get(), Clock::now() + timeout, childprep::Reap::Later);
  if (!ended) return std::unexpected(error_of(PtyError::Kind::Io, ended.error()));
  if (*ended) surface.exit_ = ExitStatus{(*ended)->code, (*ended)->signal};
  return surface.exit_;
}

void kill_child(PtySurface& surface) {
  std::lock_guard lock(surface.killer_mu_);
  // The child is never reaped before the surface goes, so its pid and group
  // are still its own here. The descendants are found while the tree is
  // whole; the group goes in one call, so the child cannot see its own
  // children die and exit by itself first; then the rest of the tree.
  auto tree = proc::descendant_pids(static_cast<proc::Pid>(surface.pid_));
  (void)::kill(-surface.pid_, SIGKILL);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) proc::terminate_pid(*it);
}

// ---- input queue ----

struct InputState {
  explicit InputState(std::size_t d) : depth(d) {}
  const std::size_t depth;
  std::mutex mu;
  std::condition_variable_any ready;  // signalled on a new buffer and on closing
  // Guarded by mu:
  std::deque<std::string> buffers;
  bool senders_gone = false;
  bool receiver_gone = false;
};

struct SenderLife {
  explicit SenderLife(std::shared_ptr<InputState> s) : state(std::move(s)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife() {
    {
      std::lock_guard lock(state->mu);
      state->senders_gone = true;
    }
    state->ready.notify_all();
  }
  const std::shared_ptr<InputState> state;
};

Offer InputSender::offer(std::string bytes) const {
  InputState& s = *life_->state;
  {
    std::lock_guard lock(s.mu);
    if (s.receiver_gone) return Offer::Closed;
    if (s.buffers.size() >= s.depth) return Offer::Full;
    s.buffers.push_back(std::move(bytes));
  }
  s.ready.notify_one();
  return Offer::Queued;
}

void InputReceiver::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  state_->buffers.clear();
}

InputReceiver& InputReceiver::operator=(InputReceiver&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

InputReceiver::~InputReceiver() { close(); }

InputQueue input_queue(std::size_t depth) {
  auto state = std::make_shared<InputState>(depth);
  return InputQueue{InputSender(std::make_shared<SenderLife>(state)), InputReceiver(state)};
}

std::optional<std::string> next_input(InputReceiver& receiver, std::stop_token stop) {
  if (!receiver.state_) return std::nullopt;
  InputState& s = *receiver.state_;
  std::unique_lock lock(s.mu);
  s.ready.wait(lock, stop, [&] { return !s.buffers.empty() || s.senders_gone; });
  if (s.buffers.empty()) return std::nullopt;
  std::string next = std::move(s.buffers.front());
  s.buffers.pop_front();
  return next;
}

}  // namespace kiv::pty

#include "platform/localsock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/flock.hpp"
#include "platform/homedir.hpp"

namespace kiv::localsock {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

namespace {

// Owns a descriptor until it is released into a Socket or a Listener.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error refused(const fs::path& dir, int err, std::string reason) {
  return Error{"runtime directory " + dir.string(), err, std::move(reason)};
}

std::expected<sockaddr_un, Error> make_addr(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(Error{"socket path " + s, ENAMETOOLONG,
                                 std::to_string(s.size()) + " bytes, longer than the " +
                                     std::to_string(sizeof(addr.sun_path) - 1) + " a local socket allows"});
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

socklen_t addr_len(const sockaddr_un& addr) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path) + 1);
}

// The lock file that serialises the stale-socket check, removal and bind of
// one name between processes. The section it guards makes only non-blocking
// calls, so the wait for it is short.
std::expected<flock::LockFile, Error> lock_name(const fs::path& socket) {
  fs::path p = socket;
  p += ".lock";
  return flock::lock_path(p);
}

// Waits until `fd` reports `events` (or an error or hang-up, which the next
// call then reports) or `deadline` passes. A readable `cancel_fd` (when
// given) ends the wait first, with ECANCELED.
std::expected<void, Error> wait_ready(int fd, short events, std::optional<Clock::time_point> deadline,
                                      int cancel_fd = -1) {
  while (true) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(platform::sys_error("", ETIMEDOUT));
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{cancel_fd, POLLIN, 0}};
    int r = ::poll(p.data(), cancel_fd >= 0 ? 2 : 1, ms);
    if (r > 0 && p[1].revents != 0) return std::unexpected(platform::sys_error("", ECANCELED));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(platform::sys_error(""));
  }
}

std::optional<Clock::time_point> deadline_after(std::optional<Duration> t) {
  if (!t) return std::nullopt;
  return Clock::now() + *t;
}

// What a connect to `path` says about the socket file there: 0 when a
// listener took it (or its backlog is full), else the errno.
int probe(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len(addr)) == 0) return 0;
  return errno == EAGAIN ? 0 : errno;
}

// The user this process acts for: the invoker of an elevated run, else itself.
unsigned owner_uid() {
  auto invoker = homedir::elevated_invoker();
  return invoker ? invoker->uid : ::geteuid();
}

}  // namespace

bool peer_allowed(unsigned peer_uid, unsigned own_uid) { return peer_uid == own_uid || peer_uid == 0; }

std::expected<void, Error> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    homedir::hand_back(dir);
  } else if (errno != EEXIST) {
    return std::unexpected(platform::sys_error("create runtime directory " + dir.string()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(platform::sys_error("check runtime directory " + dir.string()));
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused(dir, ELOOP, "is a symbolic link — refused"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(dir, ENOTDIR, "is not a directory — refused"));
  if (const unsigned owner = owner_uid(); st.st_uid != owner) {
    return std::unexpected(refused(dir, EACCES,
                                   "is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                                       std::to_string(owner) + ") — refused"));
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(refused(
        dir, EACCES, std::string("has group or other permissions (mode ") + mode + ") — refused; it must be 0700"));
  }
  return {};
}

std::expected<fs::path, Error> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir =
      (xdg && xdg[0] == '/') ? fs::path(xdg) / "kiv" : fs::path("/tmp") / ("kiv-" + std::to_string(owner_uid()));
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<fs::path, Error> socket_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(platform::plain_error("socket name \"" + std::string(name) + "\"", "not a plain file name"));
  }
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path p = *dir / std::string(name);
  if (auto addr = make_addr(p); !addr) return std::unexpected(addr.error());
  return p;
}

// ---- Stream ----

std::expected<std::size_t, Error> Stream::read_full(std::span<std::byte> buf) {
  auto deadline = deadline_after(read_timeout_);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::recv(sock_->fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      if (auto ok = wait_ready(sock_->fd, POLLIN, deadline); !ok) return std::unexpected(ok.error());
    } else if (errno != EINTR) {
      return std::unexpected(platform::sys_error(""));
    }
  }
  return got;
}

std::expected<void, Error> Stream::write_all(std::span<const std::byte> buf) {
  auto deadline = deadline_after(write_timeout_);
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::send(sock_->fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      if (auto ok = wait_ready(sock_->fd, POLLOUT, deadline); !ok) return std::unexpected(ok.error());
    } else if (errno != EINTR) {
      return std::unexpected(platform::sys_error(""));
    }
  }
  return {};
}

std::expected<std::size_t, Error> Stream::read_some(std::span<std::byte> buf, std::optional<Deadline> deadline) {
  if (buf.empty()) return 0;
  while (true) {
    ssize_t n = ::recv(sock_->fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) {
      if (auto ok = wait_ready(sock_->fd, POLLIN, deadline); !ok) return std::unexpected(ok.error());
    } else if (errno != EINTR) {
      return std::unexpected(platform::sys_error(""));
    }
  }
}

Stream Stream::clone() const { return Stream(sock_); }

void Stream::shutdown() const { ::shutdown(sock_->fd, SHUT_RDWR); }

// ---- Listener ----

std::expected<Listener, Error> listen(std::string_view name) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto addr = make_addr(*path);
  if (!addr) return std::unexpected(addr.error());
  auto lock = lock_name(*path);
  if (!lock) return std::unexpected(lock.error());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(platform::sys_error("socket"));
  const std::string ctx = "bind " + path->string();
  auto bind = [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), addr_len(*addr)); };
  if (bind() != 0) {
    if (errno != EADDRINUSE) return std::unexpected(platform::sys_error(ctx));
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return std::unexpected(Error{ctx, EADDRINUSE, "a file that is not a socket has this name — left alone"});
    }
    int seen = probe(*addr);
    if (seen == 0) return std::unexpected(Error{ctx, EADDRINUSE, "a live listener holds this socket"});
    if (seen != ECONNREFUSED && seen != ENOENT)
      return std::unexpected(platform::sys_error("probe " + path->string(), seen));
    // Nobody listens: the file is left over from a process that ended.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(platform::sys_error("remove stale socket " + path->string()));
    }
    if (bind() != 0) return std::unexpected(platform::sys_error(ctx));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(platform::sys_error("listen " + path->string()));
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (cancel.get() < 0) return std::unexpected(platform::sys_error("eventfd"));
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return std::unexpected(platform::sys_error("check " + path->string()));
  return Listener(fd.release(), cancel.release(), *path, static_cast<unsigned long>(st.st_ino));
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      cancel_fd_(std::exchange(o.cancel_fd_, -1)),
      path_(std::move(o.path_)),
      ino_(o.ino_) {}

Listener::~Listener() {
  if (fd_ < 0) return;
  // Under the name's lock, so that a listener binding anew after us is not
  // removed by mistake.
  auto lock = lock_name(path_);
  struct stat st {};
  if (lock && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
  ::close(cancel_fd_);
}

void Listener::cancel() const {
  // The counter stays non-zero: every later wait sees it at once.
  const std::uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
}

std::expected<Stream, Error> Listener::accept(std::optional<Duration> timeout) {
  auto deadline = deadline_after(timeout);
  const std::string ctx = "accept on " + path_.string();
  while (true) {
    if (auto ok = wait_ready(fd_, POLLIN, deadline, cancel_fd_); !ok)
      return std::unexpected(Error{ctx, ok.error().err, ok.error().reason});
    UniqueFd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(platform::sys_error(ctx));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return std::unexpected(platform::sys_error(ctx + ": peer credentials"));
    }
    if (!peer_allowed(cred.uid, owner_uid()) && cred.uid != ::geteuid()) {
      return std::unexpected(Error{ctx, EACCES,
                                   "peer uid " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
                                       ") is not this user — connection closed"});
    }
    return Stream(std::make_shared<Socket>(conn.release()));
  }
}

// ---- connect ----

std::expected<Stream, Error> connect(std::string_view name, Duration timeout) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto addr = make_addr(*path);
  if (!addr) return std::unexpected(addr.error());
  const std::string ctx = "connect " + path->string();

  // A blocking connect waits for room in the listener's backlog for at most
  // the send time-out; the socket turns non-blocking once connected.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(platform::sys_error("socket"));
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(std::max(timeout, Duration{1})).count();
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(platform::sys_error(ctx));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), addr_len(*addr)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    return std::unexpected(platform::sys_error(ctx, errno == EAGAIN ? ETIMEDOUT : errno));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(platform::sys_error(ctx));
  return Stream(std::make_shared<Socket>(fd.release()));
}

}  // namespace kiv::localsock

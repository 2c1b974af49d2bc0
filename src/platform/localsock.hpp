// Local sockets: the daemon's per-user named sockets on Linux.
//
// A socket name (for example "kiv-daemon-seed-<id>.sock") becomes a Unix
// stream socket of that exact file name in the per-user runtime directory:
// "$XDG_RUNTIME_DIR/kiv" when XDG_RUNTIME_DIR is an absolute path, else
// "/tmp/kiv-<uid>". The directory is created 0700 and checked with lstat on
// every use (a directory, owned by us, no group or other bits, not a symlink);
// anything else is refused, so another user can never plant or watch our
// sockets. "Us" is the user whose home this is: a run elevated through sudo or
// pkexec uses the invoking user's directory, so it finds that user's daemon. Binding removes a stale socket file only
// after a connect to it was refused, under a lock file beside it, so a live listener is never stolen. Every accepted
// peer is checked with SO_PEERCRED: the same uid, or root.
//
// Streams are non-blocking sockets driven by poll, so every read and write
// honours the stream's own time-out (none by default) or a caller's deadline. A Stream may be cloned:
// clones share the socket (it closes with the last of them), which lets one
// thread read while another writes, and lets a third party shut the socket
// down to wake both. A single Stream object is used by one thread at a time.
// All descriptors are O_CLOEXEC; writes use MSG_NOSIGNAL.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::localsock {

using Error = platform::Error;
using Duration = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

// Time a client waits for a listener to take its connection.
inline constexpr Duration kDefaultConnectTimeout{2000};

// The runtime directory for this user, created and checked (see above).
std::expected<std::filesystem::path, Error> runtime_dir();

// Creates `dir` (one level) with mode 0700 when it is missing, then refuses it
// unless lstat shows a real directory owned by the effective uid with no group
// or other permission bits.
std::expected<void, Error> ensure_private_dir(const std::filesystem::path& dir);

// The socket file for `name` in the runtime directory. `name` must be a plain
// file name; the full path must fit in sun_path.
std::expected<std::filesystem::path, Error> socket_path(std::string_view name);

// Whether a peer running as `peer_uid` may talk to a process acting for
// `own_uid`: the same user, or root.
bool peer_allowed(unsigned peer_uid, unsigned own_uid);

struct Socket;  // the shared descriptor behind a Stream

class Stream {
 public:
  // Reads until `buf` is full or the stream ends; returns the number of bytes
  // read, fewer than asked only at the end of the stream. Fails with ETIMEDOUT
  // when the read time-out passes first (counted from the call).
  std::expected<std::size_t, Error> read_full(std::span<std::byte> buf);
  // Reads what has arrived, at most buf.size() bytes, waiting until at least
  // one byte is there: the number read, 0 only at the end of the stream (or
  // for an empty `buf`). Fails with ETIMEDOUT once `deadline` has passed with
  // nothing read; none waits without limit. The stream's read time-out is not
  // used.
  std::expected<std::size_t, Error> read_some(std::span<std::byte> buf, std::optional<Deadline> deadline);
  // Writes all of `buf`. Fails with ETIMEDOUT when the write time-out passes
  // first; with EPIPE once either side has shut the socket down.
  std::expected<void, Error> write_all(std::span<const std::byte> buf);

  // Bounds for each later read_full / write_all of this object; none waits
  // for ever.
  void set_read_timeout(std::optional<Duration> t) { read_timeout_ = t; }
  void set_write_timeout(std::optional<Duration> t) { write_timeout_ = t; }
  std::optional<Duration> read_timeout() const { return read_timeout_; }

  // Another Stream on the same socket, with no time-outs set.
  Stream clone() const;
  // Shuts both directions down for every clone: blocked and later reads see
  // the end of the stream, writes fail, and the peer sees the same. Safe from
  // any thread; repeated calls do nothing more.
  void shutdown() const;

 private:
  friend class Listener;
  friend std::expected<Stream, Error> connect(std::string_view, Duration);
  explicit Stream(std::shared_ptr<Socket> s) : sock_(std::move(s)) {}

  std::shared_ptr<Socket> sock_;
  std::optional<Duration> read_timeout_;
  std::optional<Duration> write_timeout_;
};

class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  // Closes the socket and removes its file when the file is still ours.
  ~Listener();

  // Waits for the next connection, at most `timeout` when one is given
  // (ETIMEDOUT). A peer of another user is closed at once and reported as an
  // EACCES error naming its uid and pid; the listener stays usable. Running
  // out of descriptors or memory is reported with its errno (EMFILE, ENFILE,
  // ENOMEM, ENOBUFS); the connection then waits in the backlog for a later
  // call. After `cancel`, fails with ECANCELED.
  std::expected<Stream, Error> accept(std::optional<Duration> timeout = std::nullopt);

  // Makes a pending accept, and every later one, fail with ECANCELED at once.
  // Safe from any thread while the listener lives; repeated calls do nothing
  // more.
  void cancel() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<Listener, Error> listen(std::string_view);
  Listener(int fd, int cancel_fd, std::filesystem::path path, unsigned long ino)
      : fd_(fd), cancel_fd_(cancel_fd), path_(std::move(path)), ino_(ino) {}

  int fd_ = -1;
  int cancel_fd_ = -1;  // eventfd, readable once cancelled
  std::filesystem::path path_;
  unsigned long ino_ = 0;  // inode of the socket file we bound, to recognise it later
};

// Binds and listens on `name`. A file of that name that is not a socket, or a
// socket that a live listener answers on (EADDRINUSE), is left alone and
// refused.
std::expected<Listener, Error> listen(std::string_view name);

// Connects to the listener on `name`, waiting at most `timeout` for it to take
// the connection (ETIMEDOUT). No listener: ENOENT or ECONNREFUSED.
std::expected<Stream, Error> connect(std::string_view name, Duration timeout = kDefaultConnectTimeout);

}  // namespace kiv::localsock

// Loopback TCP for the message wire: a listener on 127.0.0.1 at a port of
// the system's choice, and connections to listeners on loopback addresses.
//
// Only loopback addresses are ever connected to (127.0.0.0/8 and ::1); any
// other address is refused before a socket is made, so an address read from
// a store can never send a message off the machine. A listener can tell the
// user that owns the connecting socket (asked of the kernel's socket
// diagnostics), so it can refuse processes of other users the way the
// daemon's local sockets do.
//
// Every descriptor is O_CLOEXEC; writes use MSG_NOSIGNAL. A Conn is
// non-blocking underneath and every read and write honours the Conn's
// deadline (none by default). Each object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace kiv::loopsock {

using Error = platform::Error;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // Reads exactly `buf.size()` bytes. The peer closing early is an error
  // (EPIPE, "failed to fill whole buffer"); the deadline passing is ETIMEDOUT.
  std::expected<void, Error> read_exact(std::span<std::byte> buf);
  // Writes all of `buf`; ETIMEDOUT when the deadline passes first.
  std::expected<void, Error> write_all(std::span<const std::byte> buf);

  // Bounds every later read and write of this connection; none waits for ever.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // The user id owning the other end of an IPv4 connection on this machine;
  // none when the kernel does not say.
  std::optional<unsigned> peer_uid() const;

 private:
  friend class Listener;
  friend std::expected<Conn, Error> connect(std::string_view, Duration);
  explicit Conn(fd::Fd fd) : fd_(std::move(fd)) {}
  // Waits until the socket is ready for `events`; ETIMEDOUT past the deadline.
  std::expected<void, Error> wait_for(short events, std::string_view what);

  fd::Fd fd_;
  std::optional<Clock::time_point> deadline_;
};

class Listener {
 public:
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  // Whether a connection is waiting to be accepted, waiting at most `timeout`;
  // false on time-out and on a poll failure.
  bool wait_pending(Duration timeout) const;
  // Takes the next pending connection; EAGAIN when none is pending (the
  // listening socket never blocks, so a connection that went away between
  // the wait and the accept cannot hang the caller).
  std::expected<Conn, Error> accept();
  // The bound address as text, "127.0.0.1:<port>".
  std::expected<std::string, Error> local_address() const;

 private:
  friend std::expected<Listener, Error> bind_loopback();
  explicit Listener(fd::Fd fd) : fd_(std::move(fd)) {}
  fd::Fd fd_;
};

// A listener bound to 127.0.0.1 with a port of the system's choice.
std::expected<Listener, Error> bind_loopback();

// True for "a.b.c.d:port" with a 127/8 address and "[::1]:port".
bool is_loopback_address(std::string_view address);

// Connects to a loopback `address` within `timeout`. A text that is no socket
// address, or names no loopback address, is refused with EINVAL.
std::expected<Conn, Error> connect(std::string_view address, Duration timeout);

}  // namespace kiv::loopsock

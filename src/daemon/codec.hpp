// The frame codec of every local socket, and the I/O error of the daemon wire.
//
// A frame is a 4-byte big-endian length N followed by N bytes of compact JSON
// holding one Envelope. N may be at most 16 MiB, and a reader may ask for
// less (the hello's bound). The length is a promise, not a fact: it is
// checked before anything is allocated, and the body's buffer then grows as
// bytes arrive, never to N up front, so a hostile length costs nothing. Once
// a frame's length has arrived its body must follow within
// kFrameRestBound. After a failed read or write the stream's place in the
// framing is unknown and the stream must not be used for frames again.
//
// `Error` is the I/O error shared by the codec, the handshake and the broker
// connections: a kind (the failure class, named like BrokenPipe or TimedOut in
// trace lines) and the text people see. Stream errors pass through with the
// kind of their errno. The functions keep no state; concurrent writers on one
// stream must be serialised by the caller.
//
// A frame meant for many streams (a session's output goes to each of its
// parties) is serialised once into an `EncodedFrame`, whose bytes every
// writer shares; a frame is always written with one write call, its length
// and body together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "daemon/frame.hpp"
#include "platform/error.hpp"
#include "platform/localsock.hpp"

namespace kiv::codec {

// Largest frame body in bytes. Never changes: every process of a home relies on it.
inline constexpr std::uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
// How long the body of a frame may take once its length has arrived: a peer
// that stalls inside a frame is given up, whatever the stream's time-out.
inline constexpr std::chrono::seconds kFrameRestBound{30};
// The body's buffer is first offered this many bytes to fill; after that it
// at most doubles per read, so it never holds much more than twice what has
// arrived (or this much, at first).
inline constexpr std::size_t kBodyFirstReadBytes = 64 * 1024;

enum class Kind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  BrokenPipe,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  InvalidData,
  Other,
};

// The kind's name as trace lines write it ("BrokenPipe").
std::string_view kind_name(Kind kind);

struct Error {
  Kind kind = Kind::Other;
  std::string message;

  const std::string& text() const { return message; }
};

// The error for a failure of the socket layer, its kind taken from the errno.
Error io_error(const platform::Error& e);
Error invalid_data(std::string message);

// Reads exactly one frame of at most `max_bytes`. The stream's read time-out,
// when set, bounds the whole frame (TimedOut); the body has at most
// kFrameRestBound in any case. A stream that ends early gives UnexpectedEof;
// a length above `max_bytes` gives InvalidData "frame too large: <N> bytes"
// with nothing more read; a body that is not an Envelope gives InvalidData
// with the JSON reader's message.
std::expected<frame::Envelope, Error> read_frame(localsock::Stream& stream, std::uint32_t max_bytes = kMaxFrameBytes);

// One envelope serialised as a frame: the 4-byte length and the compact JSON
// body in one buffer. Copies share the buffer, which never changes, so one
// frame can be queued to any number of writers on any threads.
class EncodedFrame {
 public:
  static constexpr std::size_t kLengthBytes = 4;

  explicit EncodedFrame(const frame::Envelope& envelope);
  // The frame of `body`, an envelope's compact JSON made by other means. The
  // length goes in front of it in place when `body` has room for it.
  static EncodedFrame of_body(std::string body);

  // The body, the envelope's compact JSON.
  std::string_view body() const { return std::string_view(*wire_).substr(kLengthBytes); }
  // The whole frame as written: the length, then the body.
  std::span<const std::byte> wire() const { return std::as_bytes(std::span(wire_->data(), wire_->size())); }

 private:
  EncodedFrame() = default;
  std::shared_ptr<const std::string> wire_;
};

// Writes exactly one frame: the length, then the body. A body above the
// limit gives InvalidData "frame too large: <N> bytes" and writes nothing.
std::expected<void, Error> write_frame(localsock::Stream& stream, const frame::Envelope& envelope);
// The same for a frame serialised before.
std::expected<void, Error> write_frame(localsock::Stream& stream, const EncodedFrame& frame);

}  // namespace kiv::codec

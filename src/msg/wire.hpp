// The loopback message frame: how a sender on this machine hands one message
// to a ready listener (msg/listener.hpp).
//
// Every integer is an unsigned 32-bit big-endian number. A frame is L, the
// length of the payload, then the payload: F, the length of the sender id,
// the sender id and then the body up to the end of the payload. Both texts
// are UTF-8. There is no version, terminator or checksum. A reader accepts a
// payload of at most 16 MiB; a refused size leaves the rest of the frame
// unread, so the connection is of no further use.
//
// After a frame was read and decoded whole, the listener answers with the one
// byte kAckByte once it has taken the message (a ready listener: once it has
// written it out, msg/listener.hpp); a sender counts its message as handed
// over only when that byte came back (otherwise it spools the message, so
// nothing is lost). A sender that does not wait for the byte loses nothing
// either: the listener ignores a failed acknowledgement. The wire layout and
// the byte never change.
//
// The codec keeps no state; each connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "msg/loopsock.hpp"

namespace kiv::wire {

// The largest payload a reader accepts (exactly this much is accepted).
inline constexpr std::uint32_t kMaxPayloadBytes = 16u * 1024 * 1024;
inline constexpr std::byte kAckByte{0x06};

struct Error {
  enum class Kind { Io, InvalidData };
  Kind kind = Kind::Io;
  std::string message;

  std::string text() const { return message; }
};

struct MsgFrame {
  std::string from;
  std::string body;
  bool operator==(const MsgFrame&) const = default;
};

// The whole frame (length prefix included) for `from` and `body`; the size is
// not checked against the reader's limit. Fails only when a length does not
// fit 32 bits.
std::expected<std::string, Error> encode_msg_frame(std::string_view from, std::string_view body);

// Writes one frame (prefix and payload in one write); a failed write is
// returned.
std::expected<void, Error> write_msg_frame(loopsock::Conn& conn, std::string_view from, std::string_view body);

// Reads one frame and decodes it. A failed read is returned unchanged; a
// length above kMaxPayloadBytes fails with "Message too large: <L> bytes"
// (invalid data) and nothing more is read.
std::expected<MsgFrame, Error> read_msg_frame(loopsock::Conn& conn);

// Decodes a payload, in this order of checks: shorter than 4 bytes, a
// sender-id length past the end, a sender id or a body that is not UTF-8.
// Every failure is of kind invalid data.
std::expected<MsgFrame, Error> decode_msg_frame(std::string_view payload);

// The listener's acknowledgement of a frame it took, and the sender's wait
// for it (bounded by the connection's deadline).
std::expected<void, Error> write_ack(loopsock::Conn& conn);
std::expected<void, Error> read_ack(loopsock::Conn& conn);

}  // namespace kiv::wire

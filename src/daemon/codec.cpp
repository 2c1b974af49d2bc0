#include "daemon/codec.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

namespace kiv::codec {

namespace {

Kind kind_of(int err) {
  switch (err) {
    case ENOENT: return Kind::NotFound;
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case ECONNREFUSED: return Kind::ConnectionRefused;
    case ECONNRESET: return Kind::ConnectionReset;
    case ECONNABORTED: return Kind::ConnectionAborted;
    case ENOTCONN: return Kind::NotConnected;
    case EADDRINUSE: return Kind::AddrInUse;
    case EPIPE: return Kind::BrokenPipe;
    case ETIMEDOUT:
    case EAGAIN: return Kind::TimedOut;
    case EINTR: return Kind::Interrupted;
    default: return Kind::Other;
  }
}

Error too_large(std::uint64_t n) { return invalid_data("frame too large: " + std::to_string(n) + " bytes"); }

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::PermissionDenied: return "PermissionDenied";
    case Kind::ConnectionRefused: return "ConnectionRefused";
    case Kind::ConnectionReset: return "ConnectionReset";
    case Kind::ConnectionAborted: return "ConnectionAborted";
    case Kind::NotConnected: return "NotConnected";
    case Kind::AddrInUse: return "AddrInUse";
    case Kind::BrokenPipe: return "BrokenPipe";
    case Kind::TimedOut: return "TimedOut";
    case Kind::Interrupted: return "Interrupted";
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::InvalidData: return "InvalidData";
    case Kind::Other: return "Other";
  }
  return "Other";
}

Error io_error(const platform::Error& e) { return Error{kind_of(e.err), e.text()}; }

Error invalid_data(std::string message) { return Error{Kind::InvalidData, std::move(message)}; }

namespace {

using localsock::Deadline;

// Reads exactly buf.size() bytes by `deadline`.
std::expected<void, Error> read_exact(localsock::Stream& stream, std::span<std::byte> buf,
                                      std::optional<Deadline> deadline) {
  for (std::size_t got = 0; got < buf.size();) {
    auto n = stream.read_some(buf.subspan(got), deadline);
    if (!n) return std::unexpected(io_error(n.error()));
    if (*n == 0) return std::unexpected(Error{Kind::UnexpectedEof, "unexpected end of stream"});
    got += *n;
  }
  return {};
}

// Reads a body of `n` bytes by `deadline`, its buffer growing with what arrives.
std::expected<std::string, Error> read_body(localsock::Stream& stream, std::uint32_t n, Deadline deadline) {
  std::string body;
  while (body.size() < n) {
    const std::size_t have = body.size();
    const std::size_t ask = std::min<std::size_t>(n - have, std::max(kBodyFirstReadBytes, have));
    body.resize(have + ask);
    auto got = stream.read_some(std::as_writable_bytes(std::span(body.data() + have, ask)), deadline);
    if (!got) return std::unexpected(io_error(got.error()));
    if (*got == 0) return std::unexpected(Error{Kind::UnexpectedEof, "unexpected end of stream"});
    body.resize(have + *got);
  }
  return body;
}

}  // namespace

std::expected<frame::Envelope, Error> read_frame(localsock::Stream& stream, std::uint32_t max_bytes) {
  std::optional<Deadline> deadline;
  if (const auto timeout = stream.read_timeout()) deadline = std::chrono::steady_clock::now() + *timeout;
  std::array<std::byte, 4> head{};
  if (auto ok = read_exact(stream, head, deadline); !ok) return std::unexpected(ok.error());
  const std::uint32_t n = (std::to_integer<std::uint32_t>(head[0]) << 24) |
                          (std::to_integer<std::uint32_t>(head[1]) << 16) |
                          (std::to_integer<std::uint32_t>(head[2]) << 8) | std::to_integer<std::uint32_t>(head[3]);
  if (n > max_bytes) return std::unexpected(too_large(n));
  const Deadline rest = std::chrono::steady_clock::now() + kFrameRestBound;
  auto body = read_body(stream, n, deadline ? std::min(*deadline, rest) : rest);
  if (!body) return std::unexpected(body.error());
  auto env = frame::envelope_from_json(*body);
  if (!env) return std::unexpected(invalid_data(std::move(env.error())));
  return std::move(*env);
}

EncodedFrame::EncodedFrame(const frame::Envelope& envelope)
    : EncodedFrame(of_body(frame::envelope_to_json(envelope))) {}

EncodedFrame EncodedFrame::of_body(std::string body) {
  // A length that does not fit is never written (write_frame refuses it first).
  const auto n = static_cast<std::uint32_t>(body.size());
  const char head[kLengthBytes] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                   static_cast<char>(n)};
  body.insert(0, head, kLengthBytes);
  EncodedFrame frame;
  frame.wire_ = std::make_shared<const std::string>(std::move(body));
  return frame;
}

std::expected<void, Error> write_frame(localsock::Stream& stream, const frame::Envelope& envelope) {
  return write_frame(stream, EncodedFrame(envelope));
}

std::expected<void, Error> write_frame(localsock::Stream& stream, const EncodedFrame& frame) {
  if (frame.body().size() > kMaxFrameBytes) return std::unexpected(too_large(frame.body().size()));
  // One write: a length sent on its own costs the reader a wake-up and the
  // writer a second system call.
  if (auto ok = stream.write_all(frame.wire()); !ok) return std::unexpected(io_error(ok.error()));
  return {};
}

}  // namespace kiv::codec

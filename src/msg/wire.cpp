#include "msg/wire.hpp"

#include <array>
#include <limits>
#include <optional>

#include "base/utf8.hpp"

namespace kiv::wire {

namespace {

constexpr std::size_t kPrefixBytes = 4;

Error io_error(const platform::Error& e) { return {Error::Kind::Io, e.text()}; }
Error invalid(std::string message) { return {Error::Kind::InvalidData, std::move(message)}; }

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The bytes a lead byte announces, or 0 for a byte that leads nothing.
std::size_t announced_len(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The decoding error of `text`, worded as the standard library words it.
std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode_at(text, i);
    if (!(d.ch == utf8::kReplacement && d.len == 1)) {
      i += d.len;
      continue;
    }
    std::size_t need = announced_len(static_cast<unsigned char>(text[i]));
    bool runs_out = need != 0 && i + need > text.size();
    for (std::size_t j = i + 1; runs_out && j < text.size(); ++j) {
      runs_out = (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80;
    }
    if (runs_out) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, Error> encode_msg_frame(std::string_view from, std::string_view body) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (from.size() > kMax - kPrefixBytes || body.size() > kMax - kPrefixBytes - from.size()) {
    return std::unexpected(invalid("message too large to frame"));
  }
  auto payload_len = static_cast<std::uint32_t>(kPrefixBytes + from.size() + body.size());
  std::string frame;
  frame.reserve(kPrefixBytes + payload_len);
  put_u32(frame, payload_len);
  put_u32(frame, static_cast<std::uint32_t>(from.size()));
  frame.append(from);
  frame.append(body);
  return frame;
}

std::expected<void, Error> write_msg_frame(loopsock::Conn& conn, std::string_view from, std::string_view body) {
  auto frame = encode_msg_frame(from, body);
  if (!frame) return std::unexpected(frame.error());
  // One write: a length prefix sent on its own would wait out the peer's
  // delayed acknowledgement before the payload follows.
  if (auto w = conn.write_all(bytes_of(*frame)); !w) return std::unexpected(io_error(w.error()));
  return {};
}

std::expected<MsgFrame, Error> read_msg_frame(loopsock::Conn& conn) {
  std::array<unsigned char, kPrefixBytes> head{};
  if (auto r = conn.read_exact(std::as_writable_bytes(std::span(head))); !r) {
    return std::unexpected(io_error(r.error()));
  }
  std::uint32_t len = get_u32(head.data());
  if (len > kMaxPayloadBytes) return std::unexpected(invalid("Message too large: " + std::to_string(len) + " bytes"));
  std::string payload(len, '\0');
  if (auto r = conn.read_exact(std::as_writable_bytes(std::span(payload.data(), payload.size()))); !r) {
    return std::unexpected(io_error(r.error()));
  }
  return decode_msg_frame(payload);
}

std::expected<MsgFrame, Error> decode_msg_frame(std::string_view payload) {
  if (payload.size() < kPrefixBytes)
    return std::unexpected(invalid("frame shorter than the 4-byte from-length prefix"));
  std::uint64_t from_len = get_u32(reinterpret_cast<const unsigned char*>(payload.data()));
  if (kPrefixBytes + from_len > payload.size())
    return std::unexpected(invalid("from-length prefix overruns the frame"));
  std::string_view from = payload.substr(kPrefixBytes, from_len);
  std::string_view body = payload.substr(kPrefixBytes + from_len);
  if (auto e = utf8_error(from)) return std::unexpected(invalid(*e));
  if (auto e = utf8_error(body)) return std::unexpected(invalid(*e));
  return MsgFrame{std::string(from), std::string(body)};
}

std::expected<void, Error> write_ack(loopsock::Conn& conn) {
  std::array<std::byte, 1> ack{kAckByte};
  if (auto w = conn.write_all(ack); !w) return std::unexpected(io_error(w.error()));
  return {};
}

std::expected<void, Error> read_ack(loopsock::Conn& conn) {
  std::array<std::byte, 1> got{};
  if (auto r = conn.read_exact(got); !r) return std::unexpected(io_error(r.error()));
  if (got[0] != kAckByte) return std::unexpected(invalid("unexpected acknowledgement byte"));
  return {};
}

}  // namespace kiv::wire

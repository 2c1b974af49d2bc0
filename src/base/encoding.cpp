#include "base/encoding.hpp"

#include <array>

#include "base/json.hpp"

namespace kiv::enc {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xFF;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

constexpr std::array<uint8_t, 256> b64_table() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = i;
  return t;
}
constexpr auto kB64Table = b64_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::string invalid_b64_symbol(size_t offset, uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string hex_encode(const Bytes& bytes) { return hex_encode(as_text(bytes)); }

std::expected<Bytes, Error> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t at = hi < 0 ? i : i + 1;
      // The byte is shown as the character of the same number.
      std::string ch;
      const auto b = static_cast<unsigned char>(text[at]);
      if (b < 0x80) {
        ch += static_cast<char>(b);
      } else {
        ch += static_cast<char>(0xC0 | (b >> 6));
        ch += static_cast<char>(0x80 | (b & 0x3F));
      }
      return fail("Invalid character " + json::debug_quoted(ch, '\'') + " at position " + std::to_string(at));
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string b64_encode(std::string_view bytes) {
  // Sized once and written through a pointer: hosted output encodes every
  // chunk it fans out, and appending a character at a time showed in profiles.
  std::string out((bytes.size() + 2) / 3 * 4, kPad);
  char* o = out.data();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *o++ = kB64Alphabet[(n >> 18) & 0x3F];
    *o++ = kB64Alphabet[(n >> 12) & 0x3F];
    *o++ = kB64Alphabet[(n >> 6) & 0x3F];
    *o++ = kB64Alphabet[n & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    *o++ = kB64Alphabet[(n >> 18) & 0x3F];
    *o++ = kB64Alphabet[(n >> 12) & 0x3F];
    if (rest == 2) *o = kB64Alphabet[(n >> 6) & 0x3F];  // the rest stays padding
  }
  return out;
}

std::string b64_encode(const Bytes& bytes) { return b64_encode(as_text(bytes)); }

// The checks run in the base64 crate's order, so that a text with several
// faults reports the same one: a stray last byte, then the full quads, then
// the final (possibly padded) quad.
std::expected<Bytes, Error> b64_decode(std::string_view text) {
  const size_t n = text.size();
  const size_t rem = n % 4;
  if (rem == 1) {
    const auto last = static_cast<uint8_t>(text[n - 1]);
    if (last != kPad && kB64Table[last] == kInvalid) return fail(invalid_b64_symbol(n - 1, last));
  }
  // Every quad but the last complete one (which may carry padding).
  const size_t body = n < rem + (rem == 0 ? 4 : 0) ? 0 : n - rem - (rem == 0 ? 4 : 0);
  Bytes out;
  out.reserve(n / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t acc = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const auto b = static_cast<uint8_t>(text[k]);
      if (kB64Table[b] == kInvalid) return fail(invalid_b64_symbol(k, b));
      acc = (acc << 6) | kB64Table[b];
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    out.push_back(static_cast<uint8_t>(acc >> 8));
    out.push_back(static_cast<uint8_t>(acc));
  }
  std::array<uint8_t, 4> morsels{};
  size_t count = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  uint8_t last_symbol = 0;
  for (size_t k = body; k < n; ++k) {
    const auto b = static_cast<uint8_t>(text[k]);
    if (b == kPad) {
      if (k - body < 2) return fail(invalid_b64_symbol(k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return fail(invalid_b64_symbol(first_padding, kPad));
    last_symbol = b;
    if (kB64Table[b] == kInvalid) return fail(invalid_b64_symbol(k, b));
    morsels[count++] = kB64Table[b];
  }
  if (n > 0 && count < 2) return fail("Invalid input length: " + std::to_string(body + count));
  if ((padding + count) % 4 != 0) return fail("Invalid padding");
  const size_t produced = count * 6 / 8;
  uint32_t acc = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                 (uint32_t{morsels[3]} << 8);
  const uint32_t unused = ~uint32_t{0} >> (produced * 8);
  if ((acc & unused) != 0) {
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(body + count - 1) +
                ".");
  }
  for (size_t k = 0; k < produced; ++k) {
    out.push_back(static_cast<uint8_t>(acc >> 24));
    acc <<= 8;
  }
  return out;
}

std::string b32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32Alphabet[(acc >> bits) & 0x1F];
    }
  }
  if (bits > 0) out += kB32Alphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

std::string b32_encode(const Bytes& bytes) { return b32_encode(as_text(bytes)); }

std::expected<Bytes, Error> b32_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (b32_value(text[i]) < 0) {
      return fail("Invalid base32 character " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                  std::to_string(i) + ".");
    }
  }
  const size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return fail("Invalid base32 length: " + std::to_string(text.size()));
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 5) | static_cast<uint32_t>(b32_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return fail("Invalid base32 trailing bits");
  return out;
}

}  // namespace kiv::enc

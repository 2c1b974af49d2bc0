// Byte encodings used across the system: hexadecimal, base64 and base32.
//
// hex: lower-case when encoding; decoding accepts either case.
// base64: RFC 4648 standard alphabet with '=' padding. Decoding accepts only
//   the canonical form (length a multiple of four, exactly the padding the
//   data needs, unused low bits of the last symbol zero, nothing else, no
//   white space); the empty text is zero bytes. Error texts are those of the
//   Rust base64 crate: "Invalid symbol <byte>, offset <n>.", "Invalid input
//   length: <n>", "Invalid last symbol <byte>, offset <n>.", "Invalid padding".
// base32: RFC 4648 alphabet without padding, written in lower case; decoding
//   accepts either case and refuses any other character ('=' and white space
//   included), a length whose remainder modulo 8 is 1, 3 or 6, and non-zero
//   leftover bits.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::enc {

using Bytes = std::vector<uint8_t>;

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// Views text as bytes and bytes as text, without copying.
std::string_view as_text(const Bytes& bytes);
Bytes to_bytes(std::string_view text);

std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Bytes& bytes);
// Errors: "Odd number of digits", "Invalid character '<c>' at position <n>".
std::expected<Bytes, Error> hex_decode(std::string_view text);

std::string b64_encode(std::string_view bytes);
std::string b64_encode(const Bytes& bytes);
std::expected<Bytes, Error> b64_decode(std::string_view text);

std::string b32_encode(std::string_view bytes);
std::string b32_encode(const Bytes& bytes);
// Errors: "Invalid base32 character <byte>, offset <n>.",
// "Invalid base32 length: <n>", "Invalid base32 trailing bits".
std::expected<Bytes, Error> b32_decode(std::string_view text);

}  // namespace kiv::enc

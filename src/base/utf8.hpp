// UTF-8 text helpers shared by every layer.
//
// Texts arrive as bytes (std::string_view) but their rules count Unicode
// characters, trim Unicode white space and refuse malformed bytes. These helpers decode
// strictly: a byte that does not start a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) decodes as U+FFFD with length
// 1, so malformed input is refused by the callers' rules instead of crashing
// them. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t ch;      // the character, or kReplacement for a malformed byte
  std::size_t len;  // bytes consumed, 1 to 4
};

// Decodes the character that starts at byte `pos`. Requires pos < s.size().
Decoded decode_at(std::string_view s, std::size_t pos);

// How many characters `s` holds, a malformed byte counting as one.
std::size_t char_count(std::string_view s);

// The UTF-8 bytes of `ch` (a Unicode scalar value).
std::string encode(char32_t ch);
// Appends the UTF-8 bytes of `ch` (a Unicode scalar value) to `out`.
void append(std::string& out, char32_t ch);

// True when every byte of `s` belongs to a well-formed character.
bool is_valid(std::string_view s);
// The byte offset of the first byte of `s` that does not belong to a
// well-formed character; none when `s` is valid.
std::optional<std::size_t> first_invalid(std::string_view s);

// True when byte position `pos` begins a character or is the end of `s`
// (the byte there is not a continuation byte).
bool is_boundary(std::string_view s, std::size_t pos);

// True for characters with the Unicode White_Space property.
bool is_space(char32_t ch);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// `s` without leading Unicode white space.
std::string_view trim_start(std::string_view s);
// True when `s` is empty or only Unicode white space.
bool is_blank(std::string_view s);

}  // namespace kiv::utf8

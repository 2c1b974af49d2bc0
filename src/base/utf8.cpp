#include "base/utf8.hpp"

#include <utility>

namespace kiv::utf8 {

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};

  std::size_t len = 0;
  char32_t ch = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, ch = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, ch = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, ch = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (pos + len > s.size()) return {kReplacement, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    ch = (ch << 6) | (b & 0x3F);
  }
  if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return {kReplacement, 1};
  return {ch, len};
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

std::optional<std::size_t> first_invalid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    // A literal U+FFFD is three bytes long; a malformed byte decodes alone.
    if (d.ch == kReplacement && d.len == 1) return pos;
    pos += d.len;
  }
  return std::nullopt;
}

bool is_valid(std::string_view s) { return !first_invalid(s); }

bool is_boundary(std::string_view s, std::size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

bool is_space(char32_t ch) {
  switch (ch) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x2000 && ch <= 0x200A);
  }
}

namespace {

// Byte offsets of the first non-space character and of the end of the last
// one; {size, size} when the text is blank.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view s) {
  std::size_t first = s.size(), last = s.size();
  bool seen = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (!is_space(d.ch)) {
      if (!seen) first = pos, seen = true;
      last = pos + d.len;
    }
    pos += d.len;
  }
  return {first, seen ? last : s.size()};
}

}  // namespace

std::string_view trim(std::string_view s) {
  const auto [first, last] = content_bounds(s);
  return s.substr(first, last - first);
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (!is_space(d.ch)) break;
    pos += d.len;
  }
  return s.substr(pos);
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace kiv::utf8

#include "cli/argparse/text.hpp"

#include <cstdio>

namespace kiv::argparse {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view escape_of(Style s) {
  switch (s) {
    case Style::Plain: return "";
    case Style::Error: return "\x1b[1m\x1b[31m";
    case Style::Heading: return "\x1b[1m\x1b[4m";
    case Style::Literal: return "\x1b[1m";
    case Style::Valid: return "\x1b[32m";
    case Style::Invalid: return "\x1b[33m";
  }
  return "";
}

// Decodes the character at `s[i]`; returns its code point and advances `i`,
// or returns -1 (advancing one byte) for a malformed sequence.
long decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool is_white_space(long cp) {
  return (cp >= 0x9 && cp <= 0xD) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Styled& Styled::add(std::string_view text, Style style) {
  plain_ += text;
  if (style == Style::Plain || text.empty()) {
    colored_ += text;
  } else {
    colored_ += escape_of(style);
    colored_ += text;
    colored_ += kReset;
  }
  return *this;
}

Styled& Styled::add(const Styled& other) {
  plain_ += other.plain_;
  colored_ += other.colored_;
  return *this;
}

void Styled::trim_end() {
  auto trim = [](std::string& s) {
    auto end = s.find_last_not_of(" \t\n\r\f\v");
    s.erase(end == std::string::npos ? 0 : end + 1);
  };
  trim(plain_);
  trim(colored_);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (decode(s, i) < 0) return false;
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode(s, i);
  return n;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(decode(s, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    if (!is_white_space(decode(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    long cp = decode(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp >= 0 && (cp < 0x20 || cp == 0x7F)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
      out += buf;
    } else if (cp < 0) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as the replacement character
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv::argparse

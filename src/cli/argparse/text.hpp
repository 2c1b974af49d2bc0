// Text pieces the parser's messages are made of: a styled string that is
// built once in plain and in coloured form, and small UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace kiv::argparse {

// The styles of the parser's own messages (errors and usage lines).
enum class Style : unsigned char { Plain, Error, Heading, Literal, Valid, Invalid };

// Text kept in two renderings at once: without escape sequences and with the
// ANSI styling of each piece, so the caller picks one when it prints.
class Styled {
 public:
  Styled() = default;
  explicit Styled(std::string_view text) { add(text); }
  Styled& add(std::string_view text, Style style = Style::Plain);
  Styled& add(const Styled& other);
  // Removes trailing white space from both renderings.
  void trim_end();
  bool empty() const { return plain_.empty(); }
  const std::string& plain() const { return plain_; }
  const std::string& text(bool color) const { return color ? colored_ : plain_; }

 private:
  std::string plain_;
  std::string colored_;
};

// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// The number of characters (code points) in `s`; a stray byte counts as one.
std::size_t char_count(std::string_view s);
// `s` without the Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);
// `s` between double quotes with quotes, backslashes and control characters
// escaped, the way the system quotes a value inside a message.
std::string quoted(std::string_view s);

}  // namespace kiv::argparse

#include "store/mechanics/textcase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::textcase {

namespace {

std::string lower_icu(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::string lower(std::string_view text) { return lower_icu(docfile::lossy_utf8(text)); }

std::string lower_chars(std::string_view text) {
  const std::string clean = docfile::lossy_utf8(text);
  std::string out;
  for (std::size_t pos = 0; pos < clean.size();) {
    const auto d = utf8::decode_at(clean, pos);
    out += lower_icu(std::string_view(clean).substr(pos, d.len));
    pos += d.len;
  }
  return out;
}

}  // namespace kiv::textcase

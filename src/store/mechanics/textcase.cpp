#include "store/mechanics/textcase.hpp"

#include <unicode/uchar.h>

#include <vector>

#include "base/utf8.hpp"
#include "store/mechanics/docfile.hpp"

// ICU's string case functions take a locale, which brings in ICU's locale
// and resource-bundle code, built on the data archive that kiv does not link
// (src/base/icudata.c). The root mapping needs none of it: it is each
// character's simple lower-case mapping, except that U+0130 becomes "i" and a
// combining dot above, and that capital sigma takes its final form at the end
// of a word (SpecialCasing.txt). The properties used here are compiled into
// ICU's common library.

namespace kiv::textcase {

namespace {

constexpr char32_t kCapitalDottedI = 0x130;
constexpr char32_t kCombiningDotAbove = 0x307;
constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kFinalSigma = 0x3C2;

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); }

// Whether the first character in [begin, end) that is not case-ignorable is
// cased; false when there is none.
template <class It>
bool cased_next(It begin, It end) {
  for (It it = begin; it != end; ++it) {
    if (!is_case_ignorable(*it)) return is_cased(*it);
  }
  return false;
}

// Appends the lower-case form of `c`; `final_sigma` says that a capital sigma
// here ends a word.
void append_lower(std::string& out, char32_t c, bool final_sigma) {
  if (c == kCapitalDottedI) {
    out += 'i';
    utf8::append(out, kCombiningDotAbove);
  } else if (c == kCapitalSigma && final_sigma) {
    utf8::append(out, kFinalSigma);
  } else {
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

std::vector<char32_t> chars_of(std::string_view clean) {
  std::vector<char32_t> cps;
  cps.reserve(clean.size());
  for (std::size_t pos = 0; pos < clean.size();) {
    const auto d = utf8::decode_at(clean, pos);
    cps.push_back(d.ch);
    pos += d.len;
  }
  return cps;
}

}  // namespace

std::string lower(std::string_view text) {
  const std::vector<char32_t> cps = chars_of(docfile::lossy_utf8(text));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // Final: a cased character before it and none after it, case-ignorable
    // characters skipped on both sides.
    const bool final_sigma = cps[i] == kCapitalSigma &&
                             cased_next(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i), cps.rend()) &&
                             !cased_next(cps.begin() + static_cast<std::ptrdiff_t>(i) + 1, cps.end());
    append_lower(out, cps[i], final_sigma);
  }
  return out;
}

std::string lower_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : chars_of(docfile::lossy_utf8(text))) append_lower(out, c, false);
  return out;
}

}  // namespace kiv::textcase

// Keyword hints: the one text test that every reader of [[hints]] applies.
#include <re2/re2.h>

#include "runtime/manifest/manifest.hpp"
#include "store/mechanics/textcase.hpp"

namespace kiv::manifest {

namespace {

// An unanchored, case-sensitive search; a pattern that does not compile
// matches nothing (and is not logged).
bool pattern_matches(const std::string& pattern, std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

std::optional<std::string> hint_keyword_match(const Hint& hint, std::string_view text) {
  const std::string lowered = hint.regex ? std::string() : textcase::lower(text);
  for (const auto& keyword : hint.keywords) {
    const bool hit = hint.regex ? pattern_matches(keyword, text)
                                : lowered.find(textcase::lower(keyword)) != std::string::npos;
    if (hit) return keyword;
  }
  return std::nullopt;
}

}  // namespace kiv::manifest

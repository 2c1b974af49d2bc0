// Unicode lower-casing of text: the full lower-case mapping of the root
// locale (no language's rules), as ICU's string case mapping gives it.
// Malformed UTF-8 bytes become U+FFFD first. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv::textcase {

// The whole text lower-cased, with the contextual rule (final sigma).
std::string lower(std::string_view text);
// Each character lower-cased on its own, without context rules.
std::string lower_chars(std::string_view text);

}  // namespace kiv::textcase

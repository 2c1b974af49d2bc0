// Random version-4 UUIDs in their 36-character lower-case hyphenated text
// form (8-4-4-4-12 hexadecimal digits, version digit 4, variant bits 10),
// drawn from the operating system's secure random source. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv::uuid4 {

std::string make();
// True when `text` has exactly that form.
bool is_uuid4(std::string_view text);

}  // namespace kiv::uuid4

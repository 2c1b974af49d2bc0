// The broker's settings from the environment.
//
// A numeric setting is a whole unsigned decimal number and nothing else (no
// sign, no blank); anything else, like an unset one, leaves the default. A
// presence switch (the test seams) counts as set for any value, the empty one
// included. A value that is not valid UTF-8 counts as unset. Settings are read
// where they are used; nothing is cached here. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::broker {

// The text as a number, or none.
std::optional<std::uint64_t> parse_setting(std::optional<std::string_view> text);

// The variable's text, or none when unset or not UTF-8.
std::optional<std::string_view> setting_text(const char* name);
// The variable as a number, or none.
std::optional<std::uint64_t> numeric_setting(const char* name);
// Whether the presence switch `name` is set.
bool switch_set(const char* name);

}  // namespace kiv::broker

#include "daemon/broker/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "base/utf8.hpp"

namespace kiv::broker {

std::optional<std::uint64_t> parse_setting(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<std::string_view> setting_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::uint64_t> numeric_setting(const char* name) { return parse_setting(setting_text(name)); }

bool switch_set(const char* name) { return setting_text(name).has_value(); }

}  // namespace kiv::broker

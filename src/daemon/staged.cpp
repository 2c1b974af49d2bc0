#include "daemon/staged.hpp"

#include <charconv>

namespace kiv::staged {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  while (text.starts_with('v')) text.remove_prefix(1);
  Version v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto dot = text.find('.');
    auto n = parse_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    v[i] = *n;
    if (dot == std::string_view::npos) break;  // missing parts stay 0
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool version_at_least(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  return va && vb && *va >= *vb;
}

bool running_covers_staged(std::string_view staged) { return version_at_least(kRunningVersion, staged); }

}  // namespace kiv::staged

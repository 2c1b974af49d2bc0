#include "base/timefmt.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/utf8.hpp"

namespace kiv::timefmt {

namespace {

constexpr std::uint64_t kSecsPerDay = 86400;

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), in unsigned arithmetic since the input is never negative.
CivilDate civil_from_days(std::uint64_t days) {
  constexpr std::uint64_t kEraBaseShift = 719468;  // 1970-01-01 minus 0000-03-01
  constexpr std::uint64_t kDaysPerEra = 146097;
  const std::uint64_t z = days + kEraBaseShift;  // days < 2^64 / 86400: no overflow
  const std::uint64_t era = z / kDaysPerEra;
  const std::uint64_t doe = z - era * kDaysPerEra;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::optional<std::string> usable_name(std::string_view raw) {
  if (!utf8::is_valid(raw)) return std::nullopt;
  const std::string_view name = utf8::trim(raw);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string utc_text_from_secs(std::uint64_t secs) {
  const std::uint64_t rem = secs % kSecsPerDay;
  const CivilDate d = civil_from_days(secs / kSecsPerDay);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, rem / 3600,
                     rem % 3600 / 60, rem % 60);
}

std::string now_utc_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return utc_text_from_secs(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

std::optional<std::string> machine_name() {
  if (const char* env = std::getenv("COMPUTERNAME"); env != nullptr) {
    if (auto name = usable_name(env)) return name;
  }
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return usable_name(buf.data());
}

std::optional<std::string> file_name_string(const std::filesystem::path& path) {
  // The last component that names something: empty components (repeated or
  // trailing separators) and "." are not components.
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == "/" || *last == ".." || !utf8::is_valid(*last)) return std::nullopt;
  return last;
}

bool is_reserved_route_name(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kReserved = {"docs", "f", "a", "m", "bin", "install"};
  return std::ranges::find(kReserved, word) != kReserved.end();
}

}  // namespace kiv::timefmt

#include "daemon/deadline.hpp"

#include <limits>

#include "base/record.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "store/node/perch.hpp"

template <>
struct kiv::rec::Record<kiv::deadline::DeadlineAnchor> {
  using T = kiv::deadline::DeadlineAnchor;
  static constexpr std::string_view name = "DeadlineAnchor";
  static constexpr auto fields =
      std::tuple{rec::field("anchor_ms", &T::anchor_ms), rec::field("interval_ms", &T::interval_ms)};
};

namespace kiv::deadline {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

std::uint64_t DeadlineAnchor::next_at_or_after(std::uint64_t t) const {
  if (t <= anchor_ms) return anchor_ms;
  // A hand-made record with interval 0 is read as the default spacing rather
  // than dividing by zero.
  const std::uint64_t step = interval_ms == 0 ? kDefaultIntervalMs : interval_ms;
  const std::uint64_t span = t - anchor_ms;
  const std::uint64_t k = span / step + (span % step != 0 ? 1 : 0);
  return sat_add(anchor_ms, sat_mul(k, step));
}

std::uint64_t DeadlineAnchor::next_after(std::uint64_t t) const { return next_at_or_after(t == kMax ? t : t + 1); }

std::uint64_t DeadlineAnchor::next_after_both(std::uint64_t a, std::uint64_t b) const {
  return next_after(std::max(a, b));
}

fs::path deadline_path_at(const fs::path& home, std::string_view name) {
  return home / ("deadline-" + std::string(name) + ".json");
}

fs::path deadline_path(std::string_view name) { return deadline_path_at(perch::home_dir(), name); }

std::expected<DeadlineAnchor, Error> establish_anchor_at(const fs::path& home, std::string_view name,
                                                         std::uint64_t interval_ms, bool update_restart,
                                                         std::uint64_t now_ms) {
  // The name comes from configuration: it must stay one file name in the home.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"deadline name \"" + std::string(name) + "\" is not a plain file name part"});
  }
  const fs::path path = deadline_path_at(home, name);
  const std::uint64_t interval = interval_ms > 0 ? interval_ms : kDefaultIntervalMs;
  std::uint64_t anchor = now_ms;
  if (update_restart) {
    if (auto text = fileio::read_file(path)) {
      if (auto stored = rec::read<DeadlineAnchor>(*text)) anchor = stored->anchor_ms;
    }
  }
  const DeadlineAnchor result{anchor, interval};
  if (path.has_parent_path()) {
    if (auto made = homedir::create_dirs(path.parent_path()); !made) return std::unexpected(Error{made.error().text()});
  }
  if (auto written = fileio::write_file(path, rec::write_compact(result)); !written) {
    return std::unexpected(Error{written.error().text()});
  }
  return result;
}

std::expected<DeadlineAnchor, Error> establish_anchor(std::string_view name, std::uint64_t interval_ms,
                                                      bool update_restart, std::uint64_t now_ms) {
  return establish_anchor_at(perch::home_dir(), name, interval_ms, update_restart, now_ms);
}

}  // namespace kiv::deadline

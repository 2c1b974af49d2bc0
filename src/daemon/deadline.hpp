// Deadline anchors: fixed grids of deadlines that survive a restart.
//
// A periodic loop that must keep its rhythm across a brain restart schedules
// its deadlines at anchor + k × interval and keeps the anchor in
// "deadline-<name>.json" in the home. A restart for an update continues on the
// stored grid; any other start lays a new grid from now. The grid arithmetic
// saturates at the largest 64-bit value instead of wrapping. Plain values and
// stateless functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::deadline {

// Interval used when a caller asks for 0.
inline constexpr std::uint64_t kDefaultIntervalMs = 5000;

struct DeadlineAnchor {
  std::uint64_t anchor_ms = 0;    // origin of the grid, ms since the Unix epoch
  std::uint64_t interval_ms = 0;  // spacing in ms, never 0 once established

  // The first grid point at or after `t`; the anchor itself for t <= anchor.
  std::uint64_t next_at_or_after(std::uint64_t t) const;
  // The first grid point strictly after `t`.
  std::uint64_t next_after(std::uint64_t t) const;
  // The first grid point strictly after the later of `a` and `b`.
  std::uint64_t next_after_both(std::uint64_t a, std::uint64_t b) const;

  friend bool operator==(const DeadlineAnchor&, const DeadlineAnchor&) = default;
};

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// "deadline-<name>.json" under `home`.
std::filesystem::path deadline_path_at(const std::filesystem::path& home, std::string_view name);
std::filesystem::path deadline_path(std::string_view name);

// Resolves, stores and returns the anchor of loop `name` for this run: the
// stored anchor when `update_restart` and a readable record exists, else
// `now_ms`; the interval is always `interval_ms` (or 5000 for 0). A missing,
// unreadable or malformed file counts as no record and is overwritten. Fails
// when the name is not a plain file-name part or the file cannot be written.
std::expected<DeadlineAnchor, Error> establish_anchor_at(const std::filesystem::path& home, std::string_view name,
                                                         std::uint64_t interval_ms, bool update_restart,
                                                         std::uint64_t now_ms);
std::expected<DeadlineAnchor, Error> establish_anchor(std::string_view name, std::uint64_t interval_ms,
                                                      bool update_restart, std::uint64_t now_ms);

}  // namespace kiv::deadline

// The I/O event log: `io-events.log` in a perch, a bounded, numbered log of
// the endpoint's I/O events.
//
// Each line is the row's sequence number in decimal, a TAB, the row as
// compact JSON and a line feed. Numbers start at 1 and every new row gets the
// highest readable number in the file plus one, so they never go back: when
// the file is found out of order it is renumbered above its old maximum, and
// a log past 1250 lines is cut to its last 1000. A last line that lost its
// line feed (a write cut short) is ended before the next row is appended, so
// the new row stays readable.
//
// Appenders in any thread or process serialise on `.io-events.lock` (an
// exclusive flock held for the whole scan, repair, append and trim), so
// concurrent appends get distinct consecutive numbers. Readers take it shared,
// only while loading the bytes. No handle stays open between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::iolog {

inline constexpr std::string_view kLogFile = "io-events.log";
inline constexpr std::string_view kLockFile = ".io-events.lock";
inline constexpr std::size_t kTrimAbove = 1250;  // lines
inline constexpr std::size_t kTrimTo = 1000;     // lines
inline constexpr std::string_view kSeqExhausted = "io-events sequence exhausted";

struct IoLogRow {
  std::uint64_t at_ms = 0;
  std::string kind;  // an I/O event kind word, stored unchanged
  std::string payload;
  bool truncated = false;
  std::optional<std::uint64_t> digest_seq;
  std::optional<std::string> peer;
  bool mid = false;
  std::uint64_t seq = 0;  // carried by the line prefix, never a JSON key
  bool operator==(const IoLogRow&) const = default;
};

struct IoLogRead {
  std::vector<IoLogRow> rows;  // in file order, each with its seq
  std::uint64_t max_seq = 0;   // highest readable prefix of any line
};

struct IoLogScan {
  std::string bytes;
  std::size_t line_count = 0;
  std::uint64_t max_seq = 0;
  bool out_of_order = false;
};

// Appends `row` (its seq ignored) and returns the number it was given.
std::expected<std::uint64_t, ioerr::Error> append_io_event(const std::filesystem::path& dir, const IoLogRow& row);
// The rows numbered above `after`, at most `limit` of them. Never fails.
IoLogRead read_io_events(const std::filesystem::path& dir, std::uint64_t after, std::optional<std::size_t> limit);

// The append itself; the caller holds the exclusive lock.
std::expected<std::uint64_t, ioerr::Error> append_locked(const std::filesystem::path& dir, const IoLogRow& row);
std::expected<IoLogScan, ioerr::Error> scan_log(const std::filesystem::path& path);
// Replaces the log with the last `trim_target(count)` lines of `content`.
std::expected<void, ioerr::Error> rewrite_tail(const std::filesystem::path& dir, std::string_view content,
                                               std::size_t count);
std::string format_line(const IoLogRow& row);
std::optional<std::uint64_t> parse_seq(std::string_view line);
std::optional<IoLogRow> parse_line(std::string_view line);
std::expected<std::uint64_t, ioerr::Error> next_seq(std::uint64_t max_seq);
std::size_t trim_target(std::size_t count);
std::filesystem::path log_path(const std::filesystem::path& dir);
std::filesystem::path lock_path(const std::filesystem::path& dir);

}  // namespace kiv::iolog

template <>
struct kiv::rec::Record<kiv::iolog::IoLogRow> {
  using T = kiv::iolog::IoLogRow;
  static constexpr std::string_view name = "IoLogRow";
  static constexpr auto fields =
      std::tuple{rec::field("at_ms", &T::at_ms),
                 rec::field("kind", &T::kind),
                 rec::field("payload", &T::payload),
                 rec::field("truncated", &T::truncated).or_default().skip_if_default(),
                 rec::field("digest_seq", &T::digest_seq),
                 rec::field("peer", &T::peer),
                 rec::field("mid", &T::mid).or_default().skip_if_default()};
};

// The session log: `sessions.log` in a perch, one line per harness session
// that ran as the endpoint (a boot, or a clear or compact boundary).
//
// Each line is one compact JSON `SessionEntry` and a line feed, oldest first.
// Recording rewrites the whole file through an atomic replace, keeping the
// 64 newest entries and numbering them (`ordinal`, counted from 0 and never
// reused). Readers never fail: an absent or unreadable log is empty and a
// line that does not decode is skipped (and dropped by the next record).
// A log that exists but cannot be read is not overwritten: recording fails
// with the read error, or, for bytes that are not UTF-8, sets the file aside
// first. Recorders of one perch serialise on `.sessions.lock` (flock) from
// read to replace, so none loses another's entry; readers take no lock.
// Any thread or process.
#pragma once

#include <array>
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

namespace kiv::sessions {

inline constexpr std::string_view kLogFile = "sessions.log";
inline constexpr std::string_view kLockFile = ".sessions.lock";
inline constexpr std::size_t kMaxEntries = 64;

enum class SessionTrigger { Boot, Clear, Compact };

struct SessionEntry {
  std::string ts;  // UTC time text, stored as given
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::Boot;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> adapter;
  bool operator==(const SessionEntry&) const = default;
};

// Adds `entry` (its ordinal is ignored) unless the last entry has the same
// session id: true when a line was added. Creates `dir` when missing.
std::expected<bool, ioerr::Error> record_session(const std::filesystem::path& dir, const SessionEntry& entry);
std::vector<SessionEntry> read_sessions(const std::filesystem::path& dir);
// The last `n` entries as stored.
std::vector<SessionEntry> recent_sessions(const std::filesystem::path& dir, std::size_t n);
// The same, an entry without an ordinal given its position in the whole log.
std::vector<SessionEntry> recent_sessions_numbered(const std::filesystem::path& dir, std::size_t n);
std::string_view trigger_name(SessionTrigger trigger);

}  // namespace kiv::sessions

template <>
struct kiv::rec::Enum<kiv::sessions::SessionTrigger> {
  using T = kiv::sessions::SessionTrigger;
  static constexpr std::array words = {std::pair{T::Boot, std::string_view{"boot"}},
                                       std::pair{T::Clear, std::string_view{"clear"}},
                                       std::pair{T::Compact, std::string_view{"compact"}}};
};

template <>
struct kiv::rec::Record<kiv::sessions::SessionEntry> {
  using T = kiv::sessions::SessionEntry;
  static constexpr std::string_view name = "SessionEntry";
  static constexpr auto fields = std::tuple{rec::field("ts", &T::ts),           rec::field("session_id", &T::session_id),
                                            rec::field("trigger", &T::trigger), rec::field("cwd", &T::cwd),
                                            rec::field("ordinal", &T::ordinal), rec::field("adapter", &T::adapter)};
};

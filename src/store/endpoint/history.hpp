// The history and digest logs of a perch, and the reaping of a parent's
// worker perches.
//
// `history.log` and `digest.log` are UTF-8 lines that only grow: each append
// is one write on the file opened for appending (no lock, no cap); a text
// without a final line feed gets one. The store does not read the lines the
// callers supply.
//
// Reaping looks at one parent's `nested` directory and removes the perch of
// every worker (a record whose `state` is "worker") that is too old, or not
// wanted: with the parent alive, a worker stays while it has a `ready` marker
// or live mail in its spool; with the parent gone, only while it is known to
// be under a minute old. Only real directories are looked at (never a link),
// and nothing but a judged worker's own directory is removed. Nothing here
// fails: what cannot be read is passed over. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::history {

inline constexpr std::string_view kHistoryLog = "history.log";
inline constexpr std::string_view kDigestLog = "digest.log";
inline constexpr std::uint64_t kOrphanGraceSecs = 60;
inline constexpr std::uint64_t kReapAgeFloorSecs = 3600;

// One line of `digest.log` built here.
struct DigestRecord {
  std::string context_kind;
  std::string body;
  std::string ts;
};

// Appends `text` (plus a line feed unless it ends with one) to dir/file,
// creating both when missing; returns the bytes written.
std::expected<std::size_t, ioerr::Error> append_line(const std::filesystem::path& dir, std::string_view file,
                                                     std::string_view text);
std::expected<std::size_t, ioerr::Error> append_history(const std::filesystem::path& dir, std::string_view text);
std::expected<std::size_t, ioerr::Error> append_digest(const std::filesystem::path& dir, std::string_view text);
std::expected<std::size_t, ioerr::Error> append_digest_record(const std::filesystem::path& dir,
                                                              std::string_view context_kind, std::string_view body,
                                                              std::string_view ts);

// The workers of `parent` under the home's perch root; see reap_workers_in.
std::vector<std::string> reap_workers(std::string_view parent, bool parent_alive, std::uint64_t max_age_secs,
                                      std::uint64_t now_secs);
// Removes the unwanted worker perches of `parent` under `root` and returns
// their ids. `max_age_secs` 0 turns the age rule off.
std::vector<std::string> reap_workers_in(const std::filesystem::path& root, std::string_view parent,
                                         bool parent_alive, std::uint64_t max_age_secs, std::uint64_t now_secs);
// 0 stays 0; anything else is at least kReapAgeFloorSecs.
std::uint64_t reap_age_floor(std::uint64_t configured_secs);

}  // namespace kiv::history

template <>
struct kiv::rec::Record<kiv::history::DigestRecord> {
  using T = kiv::history::DigestRecord;
  static constexpr std::string_view name = "DigestRecord";
  static constexpr auto fields = std::tuple{rec::field("context_kind", &T::context_kind),
                                            rec::field("body", &T::body), rec::field("ts", &T::ts)};
};

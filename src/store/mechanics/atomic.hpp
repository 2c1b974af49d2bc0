// Atomic replacement of a whole file: a reader sees the old content or the
// new, never half of it.
//
// The bytes go to a sibling temporary file "<name>.tmp.<pid>-<seq>" (seq from
// one process-wide counter, so no two writers ever share a temporary file),
// which is then renamed over the target. The synced form flushes the
// temporary file to the disk before the rename; it serves the node key,
// counters, markers and records whose loss after a crash would hurt. The
// directory must exist; nothing creates it here. New files are 0600.
//
// Two writers of one target do not disturb each other; the last rename wins.
// Callers that must not lose an update hold a lock file around read, change
// and write. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::atomic {

using Error = platform::Error;

inline constexpr int kRenameAttempts = 10;
inline constexpr std::chrono::milliseconds kRenamePauseStep{2};
inline constexpr std::chrono::milliseconds kRenamePauseMax{50};

std::expected<void, Error> write_atomic(const std::filesystem::path& target, std::string_view bytes);
std::expected<void, Error> write_atomic_synced(const std::filesystem::path& target, std::string_view bytes);

// Creates `target` with `bytes` unless an entry exists there already: the
// content appears whole or not at all, and an existing entry is never
// replaced, also when another writer races this one. Returns true when this
// call created the file, false when something was there.
std::expected<bool, Error> write_new_atomic(const std::filesystem::path& target, std::string_view bytes, bool synced);

// The temporary sibling of `target` for sequence number `seq`.
std::filesystem::path temp_path(const std::filesystem::path& target, std::uint64_t seq);
// Takes the next process-wide sequence number.
std::uint64_t next_seq();

// A rename failure worth another attempt: EACCES or EBUSY (something else
// holds the file for a moment).
bool is_transient(const Error& e);

// Runs `rename` up to kRenameAttempts times; after failed attempt k of a
// transient error it pauses min(2k, 50) ms through `pause`. Returns the first
// success, the first non-transient error or the last error.
std::expected<void, Error> rename_with_retries(const std::function<std::expected<void, Error>()>& rename,
                                               const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace kiv::atomic

// Worktree locks: one lock file per git worktree of a context store, taken by
// every committer before it touches the worktree.
//
// The lock files lie in "kiv-wt-locks" under a base directory the caller
// gives (the context stores pass their bare repository). A worktree's file is
// named by the SHA-256 of its canonical path (the path as given when it
// cannot be canonicalised), lower-cased with the full Unicode mapping: 16
// hex digits and ".lock". Acquisition polls every 20 ms and gives up after
// the wait bound: KIV_TEST_WT_LOCK_WAIT_MS (a decimal number of milliseconds,
// blanks around it allowed, 0 included), else 10 seconds, read at every
// acquisition. The lock ends when the WorktreeLock is dropped or the process
// ends. Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/flock.hpp"

namespace kiv::wtlock {

using Error = platform::Error;

inline constexpr std::chrono::milliseconds kDefaultWait{10000};
inline constexpr std::chrono::milliseconds kPollInterval{20};

struct WorktreeLock {
  std::filesystem::path path;
  flock::LockFile file;  // holds the lock
};

std::filesystem::path lock_path(const std::filesystem::path& base, const std::filesystem::path& worktree);
std::expected<WorktreeLock, Error> acquire_worktree_lock(const std::filesystem::path& base,
                                                         const std::filesystem::path& worktree);
// Fails with ETIMEDOUT and the text "WORKTREE_LOCK_TIMEOUT: <lock> not
// acquired after <n>ms (bound <b>ms) for worktree <worktree>" when the lock
// stays held elsewhere for `bound`.
std::expected<WorktreeLock, Error> acquire_lock_until(const std::filesystem::path& base,
                                                      const std::filesystem::path& worktree,
                                                      std::chrono::milliseconds bound);
std::chrono::milliseconds lock_wait();
std::chrono::milliseconds lock_wait_from(std::optional<std::string_view> value);
// True when `e` says another open file holds the lock.
bool lock_is_held(const Error& e);

}  // namespace kiv::wtlock

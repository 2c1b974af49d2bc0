// Whole-file locks on lock files, shared by the processes of a home: one
// exclusive holder, or any number of shared holders (readers).
//
// A lock file is opened (created 0600 when missing, never truncated, always
// O_CLOEXEC) and locked with flock(2). The lock belongs to the open file:
// closing the LockFile releases it, and so does the end of the process however
// it ends. Because the descriptor is close-on-exec, a program started while a
// lock is held does not keep it alive. Two LockFile objects on the same path
// exclude each other even inside one process (unless both locks are shared). A LockFile is used by one
// thread at a time; it may be moved between threads.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/error.hpp"

namespace kiv::flock {

using Error = platform::Error;

class LockFile {
 public:
  // Opens `path` for writing, creating it when missing; the content is never
  // touched. The directory must exist.
  static std::expected<LockFile, Error> open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Closes the file, which releases a lock held through it.
  ~LockFile();

  // Takes the exclusive lock, waiting as long as another holder keeps it.
  std::expected<void, Error> lock();
  // Takes a shared lock, waiting as long as an exclusive holder keeps it;
  // other shared holders do not block it.
  std::expected<void, Error> lock_shared();
  // Tries once without waiting. A lock held elsewhere fails with EWOULDBLOCK
  // (see `held_elsewhere`).
  std::expected<void, Error> try_lock();

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// True when `e` says that the lock is held by another open file.
bool held_elsewhere(const Error& e);

// Opens `path` and waits for its lock: the usual form of a guarded section.
std::expected<LockFile, Error> lock_path(const std::filesystem::path& path);

}  // namespace kiv::flock

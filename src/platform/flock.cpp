#include "platform/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/homedir.hpp"

namespace kiv::flock {

namespace {

constexpr mode_t kLockFileMode = 0600;

std::expected<void, Error> flock_retrying(int fd, int op, const std::filesystem::path& path) {
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(platform::sys_error("lock " + path.string()));
  }
  return {};
}

}  // namespace

std::expected<LockFile, Error> LockFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, kLockFileMode);
  if (fd < 0) return std::unexpected(platform::sys_error("open " + path.string()));
  homedir::hand_back_fd(fd);
  return LockFile(fd, path);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> LockFile::lock() { return flock_retrying(fd_, LOCK_EX, path_); }

std::expected<void, Error> LockFile::lock_shared() { return flock_retrying(fd_, LOCK_SH, path_); }

std::expected<void, Error> LockFile::try_lock() { return flock_retrying(fd_, LOCK_EX | LOCK_NB, path_); }

bool held_elsewhere(const Error& e) { return e.is(EWOULDBLOCK) || e.is(EAGAIN); }

std::expected<LockFile, Error> lock_path(const std::filesystem::path& path) {
  auto f = LockFile::open(path);
  if (!f) return f;
  if (auto r = f->lock(); !r) return std::unexpected(r.error());
  return f;
}

}  // namespace kiv::flock

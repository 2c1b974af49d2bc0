#include "daemon/stderrlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "platform/error.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"

namespace kiv::stderrlog {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "daemon.stderr.log";

fs::path numbered(const fs::path& dir, unsigned n) { return dir / (std::string(kLogName) + "." + std::to_string(n)); }

std::string reason(int err) { return platform::sys_error("", err).reason; }

}  // namespace

fs::path logs_dir(const fs::path& home) { return home / "logs"; }
fs::path log_path(const fs::path& home) { return logs_dir(home) / kLogName; }

std::string stderr_header(std::string_view role, std::uint64_t generation) {
  return "=== kiv " + std::string(role) + " stderr — generation " + std::to_string(generation) + " — pid " +
         std::to_string(::getpid()) + " ===";
}

void rotate_log(const fs::path& dir, unsigned keep) {
  std::error_code ec;
  fs::remove(numbered(dir, keep == 0 ? 0 : keep - 1), ec);
  for (unsigned i = keep >= 2 ? keep - 2 : 0; i >= 1; --i) fs::rename(numbered(dir, i), numbered(dir, i + 1), ec);
  if (keep >= 2) {
    fs::rename(dir / kLogName, numbered(dir, 1), ec);
  } else {
    fs::remove(dir / kLogName, ec);
  }
}

std::optional<fs::path> persist_stderr_at(const fs::path& home, std::string_view role, std::uint64_t generation) {
  const fs::path dir = logs_dir(home);
  if (auto made = homedir::create_dirs(dir); !made) {
    emit::emit_line("STDERR_PERSIST_SKIP: could not create " + dir.string() + ": " + made.error().reason);
    return std::nullopt;
  }
  const fs::path log = dir / kLogName;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(log, ec);
  if (!ec && size >= kRotateAtBytes) rotate_log(dir, kFilesKept);

  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool moved = fd == STDERR_FILENO ? ::fcntl(fd, F_SETFD, 0) == 0 : fd >= 0 && ::dup3(fd, STDERR_FILENO, 0) >= 0;
  if (!moved) {
    int err = errno;
    if (fd >= 0 && fd != STDERR_FILENO) ::close(fd);
    emit::emit_line("STDERR_PERSIST_SKIP: could not open " + log.string() + ": " + reason(err));
    return std::nullopt;
  }
  if (fd != STDERR_FILENO) ::close(fd);
  homedir::hand_back_fd(STDERR_FILENO);
  // The header goes through the new descriptor 2, so it lands before anything
  // else this process writes there; a failure to write it is ignored.
  std::string header = stderr_header(role, generation) + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, header.data(), header.size());
  return log;
}

std::optional<fs::path> persist_stderr(std::string_view role, std::uint64_t generation) {
  return persist_stderr_at(perch::home_dir(), role, generation);
}

}  // namespace kiv::stderrlog

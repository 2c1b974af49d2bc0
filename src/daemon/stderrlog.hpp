// The daemon's persisted standard error.
//
// The daemon ("broker") and the brain usually run detached, so at start each
// points its standard error at home/logs/daemon.stderr.log: the log is rotated
// first when it has reached 5 MiB (one rotated copy, daemon.stderr.log.1, is
// kept), then opened for appending, marked with a header line naming the role,
// the generation and the pid, and made the process's descriptor 2. Both
// processes append to the same file without further coordination. Call it
// once, early, before other threads write to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::stderrlog {

// A live log of at least this size is rotated at the next start.
inline constexpr std::uintmax_t kRotateAtBytes = 5 * 1024 * 1024;
// Files kept after a rotation at start: the live log and one rotated copy.
inline constexpr unsigned kFilesKept = 2;

std::filesystem::path logs_dir(const std::filesystem::path& home);
std::filesystem::path log_path(const std::filesystem::path& home);

// "=== kiv <role> stderr — generation <generation> — pid <pid> ===", no line feed.
std::string stderr_header(std::string_view role, std::uint64_t generation);

// Rotates daemon.stderr.log in `dir` keeping `keep` files in all (the live log
// counts as one); failures to remove or rename are ignored.
void rotate_log(const std::filesystem::path& dir, unsigned keep);

// Redirects standard error to the log under the resolved home and returns the
// log's path. When the directory cannot be created or the file cannot be
// opened, writes one "STDERR_PERSIST_SKIP:" notice to the current standard
// error, leaves it as it was and returns none.
std::optional<std::filesystem::path> persist_stderr(std::string_view role, std::uint64_t generation);
// The same for an explicit home.
std::optional<std::filesystem::path> persist_stderr_at(const std::filesystem::path& home, std::string_view role,
                                                       std::uint64_t generation);

}  // namespace kiv::stderrlog

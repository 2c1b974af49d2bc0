// Whole-file reads and plain writes, with every descriptor close-on-exec.
//
// These are the small file operations the stores share. New files are created
// 0600 and handed back to the invoking user of an elevated run (homedir.hpp).
// Documents that readers must never see half-written go through the atomic
// replacement of the store layer instead of `write_file`. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::fileio {

using Error = platform::Error;

inline constexpr unsigned kPrivateFileMode = 0600;

// The whole content of `path` as bytes.
std::expected<std::string, Error> read_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes all of `bytes`.
std::expected<void, Error> write_file(const std::filesystem::path& path, std::string_view bytes);
// Appends all of `bytes` to `path` (created when missing) in one write.
std::expected<void, Error> append_file(const std::filesystem::path& path, std::string_view bytes);
// Removes the file at `path` (not a directory).
std::expected<void, Error> remove_file(const std::filesystem::path& path);
// The size of the file at `path`, links followed.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, continuing short writes and retrying EINTR.
std::expected<void, Error> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Surrounding ASCII white space removed.
std::string_view trim(std::string_view s);

}  // namespace kiv::fileio

// Small file helpers shared by the endpoint records, logs and indexes.
//
// Reading a document as UTF-8 text, turning file names into text, creating
// directories as store errors, and setting an unreadable document aside
// before a fresh one takes its place, so that what it held is never lost to
// the next write. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::docfile {

// The whole file as bytes (the platform's read, close-on-exec).
std::expected<std::string, platform::Error> read_bytes(const std::filesystem::path& path);

// How reading a document as text ended.
enum class TextFail { NotFound, Unreadable, NotUtf8 };
struct TextError {
  TextFail fail = TextFail::Unreadable;
  platform::Error os;  // for NotFound and Unreadable
};
// The whole file, which must be valid UTF-8.
std::expected<std::string, TextError> read_text(const std::filesystem::path& path);

bool valid_utf8(std::string_view bytes);
// `bytes` with every malformed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The final component of `path` as text (lossy); empty when there is none.
std::string name_text(const std::filesystem::path& path);

// The lines of `bytes`, each with its line feed; text after the last line
// feed is a line too; empty input has no lines.
std::vector<std::string_view> split_lines(std::string_view bytes);

// A decimal unsigned 64-bit number: digits only, one leading '+' allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Creates `dir` and its missing parents (0700).
std::expected<void, ioerr::Error> ensure_dir(const std::filesystem::path& dir);

// Renames `path` to "<path>.corrupt-<ms>" and emits one notice naming both
// and `why`. Returns the new path, or the rename's error (the file stays).
std::expected<std::filesystem::path, ioerr::Error> set_aside(const std::filesystem::path& path, std::string_view why);

// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();

}  // namespace kiv::docfile

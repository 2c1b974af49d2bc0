// Whole JSON documents of the node's stores, read leniently and written
// pretty and atomically.
//
// Loading never fails: a missing document is the empty value T{}; one that
// cannot be read, is not UTF-8 or does not parse as T is first set aside as
// "<name>.corrupt-<ms>" with one notice, so that the next save cannot wipe
// what it held, and then reads as T{} too. Saving creates the directory
// (0700) and replaces the file with the pretty text (no line feed after it)
// through the atomic write. No lock is taken here. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "platform/error.hpp"

namespace kiv::storedoc {

// The document's text; none when it does not exist or had to be set aside.
std::optional<std::string> read_document(const std::filesystem::path& path);
// Sets an unparsable document aside (see above).
void set_aside(const std::filesystem::path& path, std::string_view why);
// Creates the directory of `path` and replaces the file with `text`.
std::expected<void, platform::Error> write_document(const std::filesystem::path& path, std::string_view text);

template <class T>
T load(const std::filesystem::path& path) {
  auto text = read_document(path);
  if (!text) return T{};
  auto value = rec::read<T>(*text);
  if (!value) {
    set_aside(path, value.error().text());
    return T{};
  }
  return std::move(*value);
}

template <class T>
std::expected<void, platform::Error> save(const T& value, const std::filesystem::path& path) {
  return write_document(path, rec::write_pretty(value));
}

}  // namespace kiv::storedoc

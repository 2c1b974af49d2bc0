// Whole JSON documents of the node's stores, read leniently and written
// pretty and atomically.
//
// Loading never fails: a missing document is the empty value T{}; one that
// cannot be read, is not UTF-8 or does not parse as T is first set aside as
// "<name>.corrupt-<ms>" with one notice, so that the next save cannot wipe
// what it held, and then reads as T{} too. Saving creates the directory
// (0700) and replaces the file with the pretty text (no line feed after it)
// through the atomic write. No lock is taken by load or save: a
// read-modify-write holds `lock_document` from its load to its save. Any
// thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "platform/flock.hpp"
#include "platform/error.hpp"

namespace kiv::storedoc {

// What reading a document found.
enum class Found { Missing, Read, SetAside };

// The document's text; none when it does not exist or had to be set aside.
std::optional<std::string> read_document(const std::filesystem::path& path);
// The same, saying which of the three it was.
std::optional<std::string> read_document(const std::filesystem::path& path, Found& found);
// Sets an unparsable document aside (see above).
void set_aside(const std::filesystem::path& path, std::string_view why);
// Creates the directory of `path` and replaces the file with `text`.
std::expected<void, platform::Error> write_document(const std::filesystem::path& path, std::string_view text);

// Waits for "<name>.lock" beside the document (its directory is created
// 0700 when missing). Dropping the lock file releases it.
std::expected<flock::LockFile, platform::Error> lock_document(const std::filesystem::path& path);

// A loaded document, and whether an unreadable one was set aside to give it.
template <class T>
struct Loaded {
  T value;
  bool set_aside = false;
};

template <class T>
Loaded<T> load_noting(const std::filesystem::path& path) {
  Found found = Found::Missing;
  auto text = read_document(path, found);
  if (!text) return {T{}, found == Found::SetAside};
  auto value = rec::read<T>(*text);
  if (!value) {
    set_aside(path, value.error().text());
    return {T{}, true};
  }
  return {std::move(*value), false};
}

template <class T>
T load(const std::filesystem::path& path) {
  return load_noting<T>(path).value;
}

// Why a document was set aside, without the values the reader quotes (a
// value of a document that holds secrets may be one). Field names are the
// record's own and stay.
std::string reason_without_values(const rec::Error& e);

// `load` for a document that holds secrets: the set-aside notice quotes none
// of its values.
template <class T>
T load_holding_secrets(const std::filesystem::path& path) {
  auto text = read_document(path);
  if (!text) return T{};
  auto value = rec::read<T>(*text);
  if (!value) {
    set_aside(path, reason_without_values(value.error()));
    return T{};
  }
  return std::move(*value);
}

template <class T>
std::expected<void, platform::Error> save(const T& value, const std::filesystem::path& path) {
  return write_document(path, rec::write_pretty(value));
}

}  // namespace kiv::storedoc

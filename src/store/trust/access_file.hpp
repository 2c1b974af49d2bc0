// File handling shared by the trust documents of the access control store
// (`access.json`, `knocks.json`, `recent-outbound.json`, `contacts.json`,
// `grants.json`): the lock file that guards a document's read-modify-write,
// the atomic replacement of a document, and the lenient read of the small
// ledgers, which set an unreadable document aside before it reads as empty.
//
// The lock of "<dir>/<name>" is the file "<dir>/<name>.lock"; it is held from
// load to save by every writer, so writers in different processes never lose
// each other's change. Readers take no lock: a replacement is atomic.
// Stateless; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/flock.hpp"

namespace kiv::access {

// Creates the document's directory when missing and waits for its lock.
std::expected<flock::LockFile, std::string> lock_document(const std::filesystem::path& doc);

// Creates the parent directories, then replaces the document atomically.
std::expected<void, std::string> replace_document(const std::filesystem::path& doc, std::string_view bytes);

// Moves an unreadable document aside as "<name>.corrupt-<ms>" with one
// notice naming `why`, so that the next save cannot wipe what it held.
void set_document_aside(const std::filesystem::path& doc, std::string_view why);

// The text of a ledger document: none when the file is missing, and none
// after setting it aside when it cannot be read as UTF-8 text.
std::optional<std::string> read_ledger_text(const std::filesystem::path& doc);

// A ledger that reads as empty when missing, unreadable or unparsable; an
// unreadable or unparsable file is set aside first.
template <class T>
T load_ledger(const std::filesystem::path& doc, std::expected<T, std::string> (*parse)(std::string_view)) {
  auto text = read_ledger_text(doc);
  if (!text) return T{};
  auto value = parse(*text);
  if (value) return std::move(*value);
  set_document_aside(doc, value.error());
  return T{};
}

}  // namespace kiv::access

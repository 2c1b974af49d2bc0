#include "store/mechanics/storedoc.hpp"

#include "platform/homedir.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::storedoc {

std::optional<std::string> read_document(const std::filesystem::path& path, Found& found) {
  auto text = docfile::read_text(path);
  found = Found::Read;
  if (text) return std::move(*text);
  found = Found::SetAside;
  switch (text.error().fail) {
    case docfile::TextFail::NotFound: found = Found::Missing; break;
    case docfile::TextFail::NotUtf8: set_aside(path, "not UTF-8"); break;
    case docfile::TextFail::Unreadable: set_aside(path, text.error().os.text()); break;
  }
  return std::nullopt;
}

std::optional<std::string> read_document(const std::filesystem::path& path) {
  Found found = Found::Missing;
  return read_document(path, found);
}

std::string reason_without_values(const rec::Error& e) {
  std::string message = e.message;
  if (!message.starts_with("missing field") && !message.starts_with("duplicate field")) {
    if (auto cut = message.find_first_of("\"`"); cut != std::string::npos) {
      message.resize(cut);
      while (!message.empty() && (message.back() == ' ' || message.back() == ':')) message.pop_back();
    }
  }
  return rec::Error{message, e.pos}.text();
}

std::expected<flock::LockFile, platform::Error> lock_document(const std::filesystem::path& path) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto r = homedir::create_dirs(parent); !r) return std::unexpected(r.error());
  }
  auto lock = path;
  lock += ".lock";
  return flock::lock_path(lock);
}

void set_aside(const std::filesystem::path& path, std::string_view why) { (void)docfile::set_aside(path, why); }

std::expected<void, platform::Error> write_document(const std::filesystem::path& path, std::string_view text) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto r = homedir::create_dirs(parent); !r) return r;
  }
  return atomic::write_atomic(path, text);
}

}  // namespace kiv::storedoc

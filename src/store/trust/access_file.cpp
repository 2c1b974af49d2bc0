#include "store/trust/access_file.hpp"

#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::access {

namespace fs = std::filesystem;

std::expected<flock::LockFile, std::string> lock_document(const fs::path& doc) {
  if (doc.has_parent_path())
    if (auto made = docfile::ensure_dir(doc.parent_path()); !made) return std::unexpected(made.error().text());
  fs::path lock = doc;
  lock += ".lock";
  auto held = flock::lock_path(lock);
  if (!held) return std::unexpected(held.error().text());
  return std::move(*held);
}

std::expected<void, std::string> replace_document(const fs::path& doc, std::string_view bytes) {
  if (doc.has_parent_path())
    if (auto made = docfile::ensure_dir(doc.parent_path()); !made) return std::unexpected(made.error().text());
  if (auto written = atomic::write_atomic(doc, bytes); !written) return std::unexpected(written.error().text());
  return {};
}

void set_document_aside(const fs::path& doc, std::string_view why) { (void)docfile::set_aside(doc, why); }

std::optional<std::string> read_ledger_text(const fs::path& doc) {
  auto text = docfile::read_text(doc);
  if (text) return std::move(*text);
  if (text.error().fail == docfile::TextFail::NotFound) return std::nullopt;
  set_document_aside(doc, text.error().fail == docfile::TextFail::NotUtf8 ? std::string("not UTF-8")
                                                                          : text.error().os.text());
  return std::nullopt;
}

}  // namespace kiv::access

#include "store/endpoint/psyche_custody.hpp"

#include "platform/fileio.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"
#include "store/mechanics/uuid4.hpp"

namespace kiv::psyche_custody {

namespace fs = std::filesystem;

fs::path custody_path(const fs::path& dir) { return dir / kCustodyFile; }

std::optional<std::string> read_custody(const fs::path& dir) {
  auto text = docfile::read_text(custody_path(dir));
  if (!text) return std::nullopt;
  auto record = rec::read<PsycheCustody>(*text);
  if (!record) return std::nullopt;
  const auto id = utf8::trim(record->session_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::expected<void, ioerr::Error> write_custody(const fs::path& dir, std::string_view session_id) {
  if (auto d = docfile::ensure_dir(dir); !d) return d;
  const PsycheCustody record{std::string(session_id)};
  if (auto w = atomic::write_atomic_synced(custody_path(dir), rec::write_compact(record)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

std::expected<void, ioerr::Error> clear_custody(const fs::path& dir) {
  auto r = fileio::remove_file(custody_path(dir));
  if (!r && !r.error().is(ENOENT)) return std::unexpected(ioerr::from_os(r.error()));
  return {};
}

std::string new_custody_session_id() { return uuid4::make(); }

std::optional<std::string> find_custody_holder(const fs::path& root, std::string_view session_id) {
  std::error_code ec;
  fs::directory_iterator perches(root, ec);
  if (ec) return std::nullopt;
  for (; perches != fs::directory_iterator(); perches.increment(ec)) {
    std::error_code nec;
    fs::directory_iterator nested(perches->path() / perch::kNestedDir, nec);
    if (nec) continue;
    for (; nested != fs::directory_iterator(); nested.increment(nec)) {
      if (read_custody(nested->path()) == session_id) return docfile::name_text(nested->path());
    }
  }
  return std::nullopt;
}

}  // namespace kiv::psyche_custody

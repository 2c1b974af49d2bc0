#include "store/endpoint/xfer.hpp"

#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::xfer {

namespace fs = std::filesystem;

namespace {

bool file_safe_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

fs::path transfers_dir() { return perch::home_dir() / "transfers"; }

std::string file_safe_id(std::string_view xfer_id) {
  std::string out;
  for (std::size_t pos = 0; pos < xfer_id.size();) {
    const auto d = utf8::decode_at(xfer_id, pos);
    out += file_safe_char(d.ch) ? static_cast<char>(d.ch) : '_';
    pos += d.len;
  }
  return out;
}

std::string_view direction_word(bool incoming) { return incoming ? "recv" : "send"; }

fs::path progress_path(const fs::path& dir, std::string_view xfer_id, bool incoming) {
  return dir / (file_safe_id(xfer_id) + "." + std::string(direction_word(incoming)) + ".json");
}

std::expected<void, ioerr::Error> write_progress(const fs::path& dir, bool incoming, const XferProgress& progress) {
  if (auto d = docfile::ensure_dir(dir); !d) return d;
  if (auto w = atomic::write_atomic(progress_path(dir, progress.xfer_id, incoming), rec::write_compact(progress)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

}  // namespace kiv::xfer

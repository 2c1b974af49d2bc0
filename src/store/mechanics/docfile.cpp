#include "store/mechanics/docfile.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "base/utf8.hpp"

namespace kiv::docfile {

namespace fs = std::filesystem;

std::expected<std::string, platform::Error> read_bytes(const fs::path& path) { return fileio::read_file(path); }

std::expected<std::string, TextError> read_text(const fs::path& path) {
  auto bytes = fileio::read_file(path);
  if (!bytes) {
    return std::unexpected(TextError{bytes.error().is(ENOENT) ? TextFail::NotFound : TextFail::Unreadable,
                                     bytes.error()});
  }
  if (!valid_utf8(*bytes)) return std::unexpected(TextError{TextFail::NotUtf8, {}});
  return std::move(*bytes);
}

namespace {

// True when the character at `pos` is malformed (a literal U+FFFD is three bytes long).
bool malformed_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto d = utf8::decode_at(s, pos);
  len = d.len;
  return d.ch == utf8::kReplacement && d.len == 1;
}

}  // namespace

bool valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0, len = 0; pos < bytes.size(); pos += len) {
    if (malformed_at(bytes, pos, len)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, len));
    }
  }
  return out;
}

std::string name_text(const fs::path& path) { return lossy_utf8(path.filename().native()); }

std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto len = nl == std::string_view::npos ? bytes.size() : nl + 1;
    lines.push_back(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  return lines;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<void, ioerr::Error> ensure_dir(const fs::path& dir) {
  if (auto r = homedir::create_dirs(dir); !r) return std::unexpected(ioerr::from_os(r.error()));
  return {};
}

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<fs::path, ioerr::Error> set_aside(const fs::path& path, std::string_view why) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return std::unexpected(ioerr::make(ioerr::Kind::Os, "set aside " + path.string() + ": " + ec.message()));
  emit::emit_line("STORE_SET_ASIDE: " + path.string() + " could not be read (" + std::string(why) +
                  "); kept as " + aside.string());
  return aside;
}

}  // namespace kiv::docfile

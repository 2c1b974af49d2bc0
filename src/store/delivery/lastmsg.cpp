#include "store/delivery/lastmsg.hpp"

#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::lastmsg {

namespace fs = std::filesystem;

Excerpt excerpt(std::string_view body) {
  Excerpt out;
  std::size_t words = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // Skip white space, then take the word up to the next white space.
    auto d = utf8::decode_at(body, pos);
    if (utf8::is_space(d.ch)) {
      pos += d.len;
      continue;
    }
    const std::size_t start = pos;
    while (pos < body.size() && !utf8::is_space((d = utf8::decode_at(body, pos)).ch)) pos += d.len;
    if (++words > kExcerptWords) {
      out.truncated = true;
      break;
    }
    if (!out.text.empty()) out.text += ' ';
    out.text.append(body.substr(start, pos - start));
  }
  return out;
}

std::string_view file_name(bool incoming) { return incoming ? "last-msg-in.json" : "last-msg-out.json"; }

fs::path last_msg_path(const fs::path& dir, bool incoming) { return dir / file_name(incoming); }

std::string_view direction_word(bool incoming) { return incoming ? "received" : "sent"; }

std::expected<void, ioerr::Error> write_last_msg(const fs::path& dir, bool incoming, std::optional<std::string> peer,
                                                 std::string_view body, std::uint64_t at_ms) {
  Excerpt ex = excerpt(body);
  const LastMsg record{at_ms, std::move(peer), std::move(ex.text), ex.truncated};
  if (auto d = docfile::ensure_dir(dir); !d) return d;
  if (auto w = atomic::write_atomic(last_msg_path(dir, incoming), rec::write_compact(record)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

std::optional<LastMsg> read_last_msg(const fs::path& dir, bool incoming) {
  auto text = docfile::read_text(last_msg_path(dir, incoming));
  if (!text) return std::nullopt;
  auto record = rec::read<LastMsg>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace kiv::lastmsg

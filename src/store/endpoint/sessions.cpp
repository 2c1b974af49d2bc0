#include "store/endpoint/sessions.hpp"

#include "platform/flock.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::sessions {

namespace fs = std::filesystem;

namespace {

std::vector<SessionEntry> decode_log(std::string_view text) {
  std::vector<SessionEntry> out;
  for (auto line : docfile::split_lines(text)) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto e = rec::read<SessionEntry>(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<SessionEntry> tail(std::vector<SessionEntry> all, std::size_t n, bool numbered) {
  const std::size_t start = all.size() > n ? all.size() - n : 0;
  std::vector<SessionEntry> out;
  for (std::size_t p = start; p < all.size(); ++p) {
    out.push_back(std::move(all[p]));
    if (numbered && !out.back().ordinal) out.back().ordinal = p;
  }
  return out;
}

}  // namespace

std::string_view trigger_name(SessionTrigger trigger) { return rec::word(trigger); }

std::vector<SessionEntry> read_sessions(const fs::path& dir) {
  auto text = docfile::read_text(dir / kLogFile);
  return text ? decode_log(*text) : std::vector<SessionEntry>{};
}

std::vector<SessionEntry> recent_sessions(const fs::path& dir, std::size_t n) {
  return tail(read_sessions(dir), n, false);
}

std::vector<SessionEntry> recent_sessions_numbered(const fs::path& dir, std::size_t n) {
  return tail(read_sessions(dir), n, true);
}

std::expected<bool, ioerr::Error> record_session(const fs::path& dir, const SessionEntry& entry) {
  const fs::path path = dir / kLogFile;
  if (auto d = docfile::ensure_dir(dir); !d) return std::unexpected(d.error());
  auto lock = flock::lock_path(dir / kLockFile);
  if (!lock) return std::unexpected(ioerr::from_os(lock.error()));
  std::vector<SessionEntry> entries;
  if (auto text = docfile::read_text(path)) {
    entries = decode_log(*text);
  } else if (text.error().fail == docfile::TextFail::Unreadable) {
    // Rewriting from an empty list would wipe a log that is only out of reach.
    return std::unexpected(ioerr::from_os(text.error().os));
  } else if (text.error().fail == docfile::TextFail::NotUtf8) {
    if (auto moved = docfile::set_aside(path, "not UTF-8"); !moved) return std::unexpected(moved.error());
  }

  if (!entries.empty() && entries.back().session_id == entry.session_id) return false;
  for (std::size_t p = 0; p < entries.size(); ++p) {
    if (!entries[p].ordinal) entries[p].ordinal = p;
  }
  SessionEntry added = entry;
  added.ordinal = entries.empty() ? 0 : *entries.back().ordinal + 1;
  entries.push_back(std::move(added));
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);

  std::string content;
  for (const auto& e : entries) content += rec::write_compact(e) + "\n";
  if (auto w = atomic::write_atomic(path, content); !w) return std::unexpected(ioerr::from_os(w.error()));
  return true;
}

}  // namespace kiv::sessions

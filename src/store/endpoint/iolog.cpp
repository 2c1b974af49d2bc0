#include "store/endpoint/iolog.hpp"

#include <limits>

#include "base/utf8.hpp"
#include "platform/fileio.hpp"
#include "platform/flock.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::iolog {

namespace fs = std::filesystem;

fs::path log_path(const fs::path& dir) { return dir / kLogFile; }
fs::path lock_path(const fs::path& dir) { return dir / kLockFile; }

std::size_t trim_target(std::size_t count) { return count > kTrimAbove ? kTrimTo : count; }

std::expected<std::uint64_t, ioerr::Error> next_seq(std::uint64_t max_seq) {
  if (max_seq == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ioerr::make(ioerr::Kind::Other, std::string(kSeqExhausted)));
  }
  return max_seq + 1;
}

std::optional<std::uint64_t> parse_seq(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto head = line.substr(0, tab);
  if (!docfile::valid_utf8(head)) return std::nullopt;
  return docfile::parse_u64(utf8::trim(head));
}

std::optional<IoLogRow> parse_line(std::string_view line) {
  const auto seq = parse_seq(line);
  if (!seq) return std::nullopt;
  auto row = rec::read<IoLogRow>(line.substr(line.find('\t') + 1));
  if (!row) return std::nullopt;
  row->seq = *seq;
  return std::move(*row);
}

std::string format_line(const IoLogRow& row) {
  return std::to_string(row.seq) + "\t" + rec::write_compact(row) + "\n";
}

std::expected<IoLogScan, ioerr::Error> scan_log(const fs::path& path) {
  IoLogScan scan;
  auto bytes = fileio::read_file(path);
  if (!bytes && !bytes.error().is(ENOENT)) return std::unexpected(ioerr::from_os(bytes.error()));
  if (bytes) scan.bytes = std::move(*bytes);
  bool numbered = false;  // some earlier line had a readable prefix
  for (const auto line : docfile::split_lines(scan.bytes)) {
    ++scan.line_count;
    const auto s = parse_seq(line);
    if (!s) continue;
    if (numbered && scan.max_seq >= *s) scan.out_of_order = true;
    numbered = true;
    scan.max_seq = std::max(scan.max_seq, *s);
  }
  return scan;
}

std::expected<void, ioerr::Error> rewrite_tail(const fs::path& dir, std::string_view content, std::size_t count) {
  const std::size_t keep = trim_target(count);
  if (keep == count) return {};
  const auto lines = docfile::split_lines(content);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count - keep && i < lines.size(); ++i) offset += lines[i].size();
  if (auto w = atomic::write_atomic(log_path(dir), content.substr(offset)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

std::expected<std::uint64_t, ioerr::Error> append_locked(const fs::path& dir, const IoLogRow& row) {
  auto scan = scan_log(log_path(dir));
  if (!scan) return std::unexpected(scan.error());
  std::string content = std::move(scan->bytes);
  std::size_t line_count = scan->line_count;
  std::uint64_t max_seq = scan->max_seq;

  bool rebuilt = false;
  if (scan->out_of_order) {
    const auto lines = docfile::split_lines(content);
    const std::size_t keep = trim_target(line_count);
    std::string fresh;
    for (std::size_t i = line_count - keep; i < line_count; ++i) {
      const auto line = lines[i];
      if (!parse_seq(line)) {
        fresh += line;
        continue;
      }
      auto n = next_seq(max_seq);
      if (!n) return std::unexpected(n.error());
      max_seq = *n;
      fresh += std::to_string(max_seq);
      fresh += line.substr(line.find('\t'));
    }
    content = std::move(fresh);
    line_count = keep;
    rebuilt = true;
  }

  auto number = next_seq(max_seq);
  if (!number) return std::unexpected(number.error());
  IoLogRow numbered = row;
  numbered.seq = *number;
  std::string line = format_line(numbered);
  // A last line cut short would swallow the new row; end it first.
  if (!content.empty() && !content.ends_with('\n')) line.insert(line.begin(), '\n');

  if (rebuilt) {
    if (auto w = atomic::write_atomic(log_path(dir), content); !w) return std::unexpected(ioerr::from_os(w.error()));
  }
  if (auto a = fileio::append_file(log_path(dir), line); !a) return std::unexpected(ioerr::from_os(a.error()));

  const std::size_t count = line_count + 1;
  if (trim_target(count) < count) (void)rewrite_tail(dir, content + line, count);
  return *number;
}

std::expected<std::uint64_t, ioerr::Error> append_io_event(const fs::path& dir, const IoLogRow& row) {
  if (auto d = docfile::ensure_dir(dir); !d) return std::unexpected(d.error());
  auto lock = flock::lock_path(lock_path(dir));
  if (!lock) return std::unexpected(ioerr::from_os(lock.error()));
  return append_locked(dir, row);
}

IoLogRead read_io_events(const fs::path& dir, std::uint64_t after, std::optional<std::size_t> limit) {
  std::string bytes;
  {
    // The shared lock only keeps a half-done repair or trim out of sight, so
    // readers do not wait for each other; a perch without its directory is
    // read without it (and nothing is created).
    std::error_code ec;
    std::optional<flock::LockFile> lock;
    if (fs::is_directory(dir, ec)) {
      if (auto l = flock::LockFile::open(lock_path(dir))) {
        (void)l->lock_shared();
        lock = std::move(*l);
      }
    }
    if (auto b = fileio::read_file(log_path(dir))) bytes = std::move(*b);
  }
  IoLogRead out;
  for (const auto line : docfile::split_lines(bytes)) {
    const auto s = parse_seq(line);
    if (!s) continue;
    out.max_seq = std::max(out.max_seq, *s);
    if (*s <= after || (limit && out.rows.size() >= *limit) || !docfile::valid_utf8(line)) continue;
    if (auto row = parse_line(line)) out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace kiv::iolog

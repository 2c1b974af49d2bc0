#include "store/endpoint/history.hpp"

#include <algorithm>

#include "platform/fileio.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/delivery/spool.hpp"

namespace kiv::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerState = "worker";
constexpr std::string_view kReadyMarker = "ready";
constexpr std::string_view kSpoolFile = "spool.db";

// Live mail waiting in a worker's spool; 0 when there is no spool (none is
// made just to count) or it cannot be counted.
std::uint64_t pending_mail(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / kSpoolFile, ec)) return 0;
  auto n = spool::count_pending_live(dir);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

bool keep_worker(const fs::path& dir, const info::InfoJson& record, bool parent_alive, std::uint64_t max_age_secs,
                 std::uint64_t now_secs) {
  std::error_code ec;
  const bool ready = fs::exists(dir / kReadyMarker, ec);
  std::optional<std::uint64_t> age;
  if (auto started = docfile::parse_u64(record.started)) age = now_secs > *started ? now_secs - *started : 0;
  const bool too_old = max_age_secs != 0 && age && *age > max_age_secs;
  if (too_old) return false;
  if (parent_alive) return ready || pending_mail(dir) > 0;
  return age && *age < kOrphanGraceSecs;
}

}  // namespace

std::expected<std::size_t, ioerr::Error> append_line(const fs::path& dir, std::string_view file, std::string_view text) {
  if (auto d = docfile::ensure_dir(dir); !d) return std::unexpected(d.error());
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  if (auto a = fileio::append_file(dir / file, line); !a) return std::unexpected(ioerr::from_os(a.error()));
  return line.size();
}

std::expected<std::size_t, ioerr::Error> append_history(const fs::path& dir, std::string_view text) {
  return append_line(dir, kHistoryLog, text);
}

std::expected<std::size_t, ioerr::Error> append_digest(const fs::path& dir, std::string_view text) {
  return append_line(dir, kDigestLog, text);
}

std::expected<std::size_t, ioerr::Error> append_digest_record(const fs::path& dir, std::string_view context_kind,
                                                              std::string_view body, std::string_view ts) {
  const DigestRecord record{std::string(context_kind), std::string(body), std::string(ts)};
  return append_line(dir, kDigestLog, rec::write_compact(record));
}

std::uint64_t reap_age_floor(std::uint64_t configured_secs) {
  return configured_secs == 0 ? 0 : std::max(configured_secs, kReapAgeFloorSecs);
}

std::vector<std::string> reap_workers(std::string_view parent, bool parent_alive, std::uint64_t max_age_secs,
                                      std::uint64_t now_secs) {
  return reap_workers_in(perch::perch_root_dir(), parent, parent_alive, max_age_secs, now_secs);
}

std::vector<std::string> reap_workers_in(const fs::path& root, std::string_view parent, bool parent_alive,
                                         std::uint64_t max_age_secs, std::uint64_t now_secs) {
  std::vector<std::string> reaped;
  const auto parent_dir = perch::perch_dir_in(root, parent);
  if (!parent_dir) return reaped;
  std::error_code ec;
  fs::directory_iterator it(*parent_dir / perch::kNestedDir, ec);
  if (ec) return reaped;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    const fs::path dir = it->path();
    const auto record = info::read_info_json(dir);
    if (!record || record->state != kWorkerState) continue;
    if (keep_worker(dir, *record, parent_alive, max_age_secs, now_secs)) continue;
    std::error_code rec_ec;
    fs::remove_all(dir, rec_ec);
    if (!rec_ec) reaped.push_back(record->id);
  }
  return reaped;
}

}  // namespace kiv::history

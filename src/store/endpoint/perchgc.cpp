#include "store/endpoint/perchgc.hpp"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/flock.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::perchgc {

namespace fs = std::filesystem;

namespace {

constexpr int kRecordReads = 5;
constexpr std::string_view kRecordName = "info.json";
constexpr std::string_view kLockName = ".info.lock";
constexpr std::string_view kSpoolPrefix = "spool.db";

bool is_child_holder(const fs::path& p) { return p.filename() == "nested" || p.filename() == "shells"; }

// The entries of `dir` in listing order; none when it cannot be listed or an
// entry cannot be read. With `lenient`, unreadable entries are passed over.
std::optional<std::vector<DirItem>> list_items(const fs::path& dir, bool lenient) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<DirItem> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec || st.type() == fs::file_type::unknown || st.type() == fs::file_type::none) {
      if (lenient) continue;
      return std::nullopt;
    }
    items.push_back({it->path(), fs::is_directory(st), fs::is_symlink(st)});
  }
  if (ec && !lenient) return std::nullopt;
  return items;
}

std::vector<fs::path> sorted_dirs(const std::vector<DirItem>& items) {
  std::vector<fs::path> dirs;
  for (const auto& i : items) {
    if (i.is_dir) dirs.push_back(i.path);
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// True while every component from below `root` down to `path` is a plain
// directory, so a removal there cannot be led out of the tree by a link.
bool stays_in_tree(const fs::path& root, const fs::path& path) {
  fs::path at = root;
  for (const auto& part : path.lexically_relative(root)) {
    if (part.empty() || part == "." || part == "..") return false;
    at /= part;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(at, ec)) || ec) return false;
  }
  return true;
}

}  // namespace

std::string_view verdict_code(GcVerdict v) {
  switch (v) {
    case GcVerdict::OccupiedRecord: return "OCCUPIED-RECORD";
    case GcVerdict::OccupiedCorruptRecord: return "OCCUPIED-CORRUPT-RECORD";
    case GcVerdict::OccupiedUnreadableRecord: return "OCCUPIED-UNREADABLE-RECORD";
    case GcVerdict::OccupiedUnreadableDir: return "OCCUPIED-UNREADABLE-DIR";
    case GcVerdict::OccupiedReparsePoint: return "OCCUPIED-REPARSE-POINT";
    case GcVerdict::OccupiedWriteInFlight: return "OCCUPIED-WRITE-IN-FLIGHT";
    case GcVerdict::OccupiedChildHeld: return "OCCUPIED-CHILD-HELD";
    case GcVerdict::ResidueWithSpool: return "RESIDUE-WITH-SPOOL";
    case GcVerdict::ResidueEmpty: return "RESIDUE-EMPTY";
    case GcVerdict::ShieldedByRefusedParent: return "SHIELDED-BY-REFUSED-PARENT";
    case GcVerdict::ResidueReapable: return "RESIDUE-REAPABLE";
  }
  return "";
}

std::optional<std::string_view> verdict_hint(GcVerdict v) {
  switch (v) {
    case GcVerdict::ResidueWithSpool:
      return "holds queued mail — read it with `kiv inbox list --for <id>` before removing this directory by hand";
    case GcVerdict::ResidueEmpty:
      return "empty, and an empty dir is also what a bringup owns mid-create — remove it by hand only when no "
             "endpoint of that id is starting";
    case GcVerdict::ShieldedByRefusedParent:
      return "would qualify on its own, but an ancestor above it is refused — nothing under a refused directory is "
             "touched; resolve the parent first";
    default:
      return std::nullopt;
  }
}

bool is_occupied(GcVerdict v) {
  switch (v) {
    case GcVerdict::OccupiedRecord:
    case GcVerdict::OccupiedCorruptRecord:
    case GcVerdict::OccupiedUnreadableRecord:
    case GcVerdict::OccupiedUnreadableDir:
    case GcVerdict::OccupiedReparsePoint:
    case GcVerdict::OccupiedWriteInFlight:
    case GcVerdict::OccupiedChildHeld:
      return true;
    default:
      return false;
  }
}

std::size_t count_with_verdict(const GcReport& report, GcVerdict v) {
  return static_cast<std::size_t>(
      std::count_if(report.entries.begin(), report.entries.end(), [&](const GcEntry& e) { return e.verdict == v; }));
}

namespace {

std::vector<const GcEntry*> entries_where(const GcReport& report, bool (*keep)(const GcEntry&)) {
  std::vector<const GcEntry*> out;
  for (const auto& e : report.entries) {
    if (keep(e)) out.push_back(&e);
  }
  return out;
}

}  // namespace

std::vector<const GcEntry*> report_iter_a(const GcReport& report) {
  return entries_where(report, [](const GcEntry& e) { return is_occupied(e.verdict); });
}

std::vector<const GcEntry*> report_iter_b(const GcReport& report) {
  return entries_where(report, [](const GcEntry& e) { return e.reaped; });
}

RecordProbe probe_record(const fs::path& dir) {
  bool corrupt = false, absent = false;
  for (int i = 0; i < kRecordReads; ++i) {
    auto text = docfile::read_text(dir / kRecordName);
    if (text) {
      if (nlohmann::json::accept(*text)) return RecordProbe::Record;
      corrupt = true;
    } else if (text.error().fail == docfile::TextFail::NotFound) {
      absent = true;
    }
  }
  if (corrupt) return RecordProbe::Corrupt;
  return absent ? RecordProbe::Absent : RecordProbe::Unreadable;
}

TreeScan scan_perch_tree(const std::vector<DirItem>& entries) {
  std::vector<DirItem> stack(entries.begin(), entries.end());
  bool spool = false;
  while (!stack.empty()) {
    const DirItem item = std::move(stack.back());
    stack.pop_back();
    if (item.is_link) return TreeScan::ReparsePoint;
    if (item.is_dir) {
      if (is_child_holder(item.path)) continue;
      auto inner = list_items(item.path, false);
      if (!inner) return TreeScan::Unreadable;
      stack.insert(stack.end(), inner->begin(), inner->end());
      continue;
    }
    const std::string name = item.path.filename().native();
    if (name == kRecordName) return TreeScan::Record;
    if (name.starts_with(kSpoolPrefix)) spool = true;
  }
  return spool ? TreeScan::Spool : TreeScan::Clean;
}

InFlight write_in_flight(const fs::path& dir) {
  const fs::path lock_path = dir / kLockName;
  // Probing must not create the lock file: with none there is no writer.
  std::error_code ec;
  const auto st = fs::symlink_status(lock_path, ec);
  if (st.type() == fs::file_type::not_found) return InFlight::Free;
  if (ec) return InFlight::Unreadable;
  auto lock = flock::LockFile::open(lock_path);
  if (!lock) return lock.error().is(ENOENT) ? InFlight::Free : InFlight::Unreadable;
  return lock->try_lock() ? InFlight::Free : InFlight::Held;
}

GcVerdict classify_dir(const fs::path& dir, std::size_t depth, std::vector<GcEntry>& out) {
  switch (probe_record(dir)) {
    case RecordProbe::Record: return GcVerdict::OccupiedRecord;
    case RecordProbe::Corrupt: return GcVerdict::OccupiedCorruptRecord;
    case RecordProbe::Unreadable: return GcVerdict::OccupiedUnreadableRecord;
    case RecordProbe::Absent: break;
  }
  const auto entries = list_items(dir, false);
  if (!entries) return GcVerdict::OccupiedUnreadableDir;
  if (entries->empty()) return GcVerdict::ResidueEmpty;

  std::vector<DirItem> children;
  for (const auto& e : *entries) {
    if (!e.is_dir || !is_child_holder(e.path)) continue;
    auto inner = list_items(e.path, false);
    if (!inner) return GcVerdict::OccupiedUnreadableDir;
    children.insert(children.end(), inner->begin(), inner->end());
  }
  for (const auto& child : sorted_dirs(children)) classify_and_record(child, depth + 1, out);

  switch (scan_perch_tree(*entries)) {
    case TreeScan::ReparsePoint: return GcVerdict::OccupiedReparsePoint;
    case TreeScan::Unreadable: return GcVerdict::OccupiedUnreadableDir;
    case TreeScan::Record: return GcVerdict::OccupiedRecord;
    case TreeScan::Spool: return GcVerdict::ResidueWithSpool;
    case TreeScan::Clean: break;
  }
  switch (write_in_flight(dir)) {
    case InFlight::Unreadable: return GcVerdict::OccupiedUnreadableDir;
    case InFlight::Held: return GcVerdict::OccupiedWriteInFlight;
    case InFlight::Free: break;
  }
  return GcVerdict::ResidueReapable;
}

void classify_and_record(const fs::path& dir, std::size_t depth, std::vector<GcEntry>& out) {
  const std::size_t start = out.size();
  GcVerdict v = classify_dir(dir, depth, out);
  const auto below = [&] { return std::ranges::subrange(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()); };
  if (v == GcVerdict::ResidueReapable &&
      std::ranges::any_of(below(), [&](const GcEntry& e) {
        return e.depth == depth + 1 && e.verdict != GcVerdict::ResidueReapable;
      })) {
    v = GcVerdict::OccupiedChildHeld;
  }
  if (v != GcVerdict::ResidueReapable) {
    for (auto& e : below()) {
      if (e.verdict == GcVerdict::ResidueReapable) e.verdict = GcVerdict::ShieldedByRefusedParent;
    }
  }
  out.push_back(GcEntry{dir, docfile::name_text(dir), depth, false, v});
}

GcReport reap_residue(const fs::path& root, bool reap) {
  GcReport report;
  report.root = root;
  const auto top = list_items(root, true);
  if (!top) return report;
  report.root_readable = true;
  for (const auto& dir : sorted_dirs(*top)) classify_and_record(dir, 0, report.entries);
  if (reap) remove_reapable(report);
  return report;
}

void remove_reapable(GcReport& report) {
  for (auto& entry : report.entries) {
    if (entry.verdict != GcVerdict::ResidueReapable) continue;
    std::error_code ec;
    if (fs::symlink_status(entry.path, ec).type() == fs::file_type::not_found) continue;
    std::vector<GcEntry> fresh;
    classify_and_record(entry.path, entry.depth, fresh);
    if (fresh.back().verdict != GcVerdict::ResidueReapable) {
      report.failures.push_back({entry.path, std::string(kVerdictChanged)});
      continue;
    }
    if (!stays_in_tree(report.root, entry.path)) {
      report.failures.push_back({entry.path, std::string(kPathTurnedLink)});
      continue;
    }
    fs::remove_all(entry.path, ec);
    if (ec) {
      report.failures.push_back({entry.path, ec.message()});
    } else {
      entry.reaped = true;
    }
  }
}

}  // namespace kiv::perchgc

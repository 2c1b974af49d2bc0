// Perch clean-up: which directories of the perch tree are pure residue.
//
// Every directory under the perch root, and every child directory found in a
// perch's `nested` and `shells` directories, gets a verdict. Anything that
// could still belong to a live endpoint (a record, queued mail, a write in
// progress under `.info.lock`, a symbolic link, something unreadable, a held
// child) refuses removal, and nothing below a refused directory is removed.
// With reap set, each "RESIDUE-REAPABLE" directory is classified again just
// before it goes, and removed without following links; a directory on its
// path that has turned into a link stops the removal.
//
// Holds no state between runs and takes no lock of its own; nothing is
// printed. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::perchgc {

enum class GcVerdict {
  OccupiedRecord,
  OccupiedCorruptRecord,
  OccupiedUnreadableRecord,
  OccupiedUnreadableDir,
  OccupiedReparsePoint,
  OccupiedWriteInFlight,
  OccupiedChildHeld,
  ResidueWithSpool,
  ResidueEmpty,
  ShieldedByRefusedParent,
  ResidueReapable,
};

struct GcEntry {
  std::filesystem::path path;
  std::string id;  // the final name, malformed bytes as U+FFFD
  std::size_t depth = 0;
  bool reaped = false;
  GcVerdict verdict = GcVerdict::ResidueReapable;
};

struct GcFailure {
  std::filesystem::path path;
  std::string reason;
};

struct GcReport {
  std::filesystem::path root;
  bool root_readable = false;
  std::vector<GcEntry> entries;  // descendants before their directory
  std::vector<GcFailure> failures;
};

inline constexpr std::string_view kVerdictChanged = "verdict changed between classification and removal — skipped";
inline constexpr std::string_view kPathTurnedLink = "a directory on its path is no longer a plain directory — skipped";

// Classifies the tree under `root`; removes the reapable directories when `reap`.
GcReport reap_residue(const std::filesystem::path& root, bool reap);
// The removal pass over a classified report: each "RESIDUE-REAPABLE" entry
// that still exists is classified again and removed when it still qualifies
// and its path still runs through plain directories; otherwise a failure is
// noted. Marks the removed entries `reaped`.
void remove_reapable(GcReport& report);

std::string_view verdict_code(GcVerdict v);
std::optional<std::string_view> verdict_hint(GcVerdict v);
bool is_occupied(GcVerdict v);
std::size_t count_with_verdict(const GcReport& report, GcVerdict v);
// The entries with an occupied verdict, in report order.
std::vector<const GcEntry*> report_iter_a(const GcReport& report);
// The entries this run removed, in report order.
std::vector<const GcEntry*> report_iter_b(const GcReport& report);

// Appends the entries of `dir`'s children and their descendants, then `dir`'s own.
void classify_and_record(const std::filesystem::path& dir, std::size_t depth, std::vector<GcEntry>& out);
// `dir`'s verdict before the child and shield rules; appends its children's entries.
GcVerdict classify_dir(const std::filesystem::path& dir, std::size_t depth, std::vector<GcEntry>& out);

enum class RecordProbe { Record, Corrupt, Unreadable, Absent };
RecordProbe probe_record(const std::filesystem::path& dir);

// One listed name with the two facts the verdicts need.
struct DirItem {
  std::filesystem::path path;
  bool is_dir = false;   // a directory that is not a link
  bool is_link = false;  // a symbolic link
};
enum class TreeScan { Clean, Spool, Record, Unreadable, ReparsePoint };
TreeScan scan_perch_tree(const std::vector<DirItem>& entries);

enum class InFlight { Free, Held, Unreadable };
InFlight write_in_flight(const std::filesystem::path& dir);

}  // namespace kiv::perchgc

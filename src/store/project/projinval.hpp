// The project-index invalidation queue: notices from many writers to the one
// index writer, through the file system, with no lock and no call to the
// daemon. Each notice is a small JSON file of its own in
// <home>/index/invalidations, named "<ns>-<pid>-<seq>.json" (clock
// nanoseconds, process id, a process-wide counter), so no two writers share
// a name. A notice is written beside the queue and renamed into it, so the
// drain never meets a half-written one. The writer drains: every file is
// read and removed; one that cannot be read or parsed is dropped, so a
// damaged file cannot block the queue. Any thread or process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/mechanics/ioerr.hpp"

namespace kiv::projinval {

struct InvalScope {
  enum class Kind { Global, Endpoint };
  Kind kind = Kind::Global;
  std::string id;                  // Endpoint
  std::optional<std::string> cwd;  // Endpoint, as the enqueuer knows it
  bool operator==(const InvalScope&) const = default;

  static InvalScope global() { return {}; }
  static InvalScope endpoint(std::string id, std::optional<std::string> cwd) {
    return {Kind::Endpoint, std::move(id), std::move(cwd)};
  }
};

// The compact JSON of a notice: {"scope":"global"} or
// {"scope":"endpoint","id":...,"cwd":...} (cwd left out when absent).
std::string scope_json(const InvalScope& scope);
std::optional<InvalScope> parse_scope(std::string_view text);

struct InvalBatch {
  std::set<std::string> ids;
  std::set<std::string> cwds;
  bool global = false;
  bool is_empty() const { return !global && ids.empty() && cwds.empty(); }
};

std::filesystem::path invalidations_path();
std::filesystem::path invalidations_path_in(const std::filesystem::path& home);
// Queues `scope` in the home's queue; every failure is dropped.
void enqueue_invalidation(const InvalScope& scope);
std::expected<void, ioerr::Error> enqueue_invalidation_in(const std::filesystem::path& queue, const InvalScope& scope);
bool has_pending_invalidations(const std::filesystem::path& queue);
std::vector<InvalScope> drain_invalidations(const std::filesystem::path& queue);
InvalBatch fold_invalidations(const std::vector<InvalScope>& scopes);

}  // namespace kiv::projinval

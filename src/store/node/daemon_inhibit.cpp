#include "store/node/daemon_inhibit.hpp"

#include <sys/stat.h>

#include <chrono>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/node/perch.hpp"

namespace kiv::daemon_inhibit {

namespace fs = std::filesystem;

std::expected<SpawnLockGuard, Error> take_spawn_lock_at(const fs::path& dir) {
  if (auto r = homedir::create_dirs(dir); !r) return std::unexpected(r.error());
  return flock::lock_path(dir / "daemon-spawn.lock");
}

std::expected<SpawnLockGuard, Error> take_spawn_lock() { return take_spawn_lock_at(perch::home_dir()); }

fs::path stop_inhibit_path(const fs::path& dir) { return dir / "daemon-stop.inhibit"; }

bool operator_stop_marked_at(const fs::path& dir) {
  struct stat st {};
  return ::lstat(stop_inhibit_path(dir).c_str(), &st) == 0;
}

bool operator_stop_marked() { return operator_stop_marked_at(perch::home_dir()); }

std::expected<void, Error> mark_operator_stop_at(const fs::path& dir) {
  if (auto r = homedir::create_dirs(dir); !r) return r;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto line = "stopped_by_operator_at_epoch_secs=" + std::to_string(secs.count() < 0 ? 0 : secs.count()) + "\n";
  return atomic::write_atomic_synced(stop_inhibit_path(dir), line);
}

std::expected<void, Error> mark_operator_stop() { return mark_operator_stop_at(perch::home_dir()); }

std::expected<void, Error> clear_operator_stop_at(const fs::path& dir) {
  auto r = fileio::remove_file(stop_inhibit_path(dir));
  if (!r && r.error().is(ENOENT)) return {};
  return r;
}

std::expected<void, Error> clear_operator_stop() { return clear_operator_stop_at(perch::home_dir()); }

}  // namespace kiv::daemon_inhibit

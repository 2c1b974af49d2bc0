#include "store/endpoint/resume_custody.hpp"

#include "platform/fileio.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::resume_custody {

namespace fs = std::filesystem;

fs::path resume_custody_path(const fs::path& dir) { return dir / kCustodyFile; }

std::expected<void, ioerr::Error> write_resume_custody(const fs::path& dir, const ResumeCustody& record) {
  if (auto d = docfile::ensure_dir(dir); !d) return d;
  if (auto w = atomic::write_atomic_synced(resume_custody_path(dir), rec::write_compact(record)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

std::expected<void, ioerr::Error> clear_resume_pid(const fs::path& dir) {
  (void)fileio::remove_file(dir / kLegacyPidFile);
  auto r = fileio::remove_file(resume_custody_path(dir));
  if (!r && !r.error().is(ENOENT)) return std::unexpected(ioerr::from_os(r.error()));
  return {};
}

std::expected<void, ioerr::Error> take_resume_custody(const fs::path& dir, std::uint32_t pid) {
  const auto started = pid == 0 ? std::nullopt : proc::creation_time(pid);
  if (!started) {
    (void)clear_resume_pid(dir);
    return {};
  }
  return write_resume_custody(dir, ResumeCustody{pid, *started, false});
}

Check check_resume_custody(const fs::path& dir, const std::function<proc::Identity(proc::Pid)>& probe) {
  using O = Check::Outcome;
  (void)fileio::remove_file(dir / kLegacyPidFile);
  auto text = docfile::read_text(resume_custody_path(dir));
  if (!text) return {};
  const auto cleared = [&] {
    (void)clear_resume_pid(dir);
    return Check{O::Cleared, 0};
  };
  auto record = rec::read<ResumeCustody>(*text);
  if (!record) return cleared();
  const proc::Identity id = probe(record->pid);
  switch (id.kind) {
    case proc::Identity::Kind::Alive:
      return id.created == record->started_at ? Check{O::Alive, record->pid} : cleared();
    case proc::Identity::Kind::Gone:
      return cleared();
    case proc::Identity::Kind::Unknown:
      if (record->deferred_unproven) return cleared();
      record->deferred_unproven = true;
      (void)write_resume_custody(dir, *record);
      return Check{O::Deferred, record->pid};
  }
  return cleared();
}

bool resume_custody_held(const fs::path& dir) {
  const auto o = check_resume_custody(dir).outcome;
  return o == Check::Outcome::Alive || o == Check::Outcome::Deferred;
}

}  // namespace kiv::resume_custody

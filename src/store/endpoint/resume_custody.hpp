// The resume custody: `resume-custody.json` in a perch says which process is
// resuming the endpoint's harness session, by process id and creation time,
// so a second resume is not started over a live one.
//
// A check keeps the custody while that very process runs (same id, same
// creation time) and ends it when the process is gone, its id was reused, or
// the record is unreadable; when liveness cannot be told, the custody holds
// for one check (marked `deferred_unproven`) and ends at the next. Every
// check and clearing also removes a stray legacy `resume.pid`. The record is
// compact JSON replaced through the synced atomic write. No lock; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <tuple>

#include "base/record.hpp"
#include "platform/proc.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::resume_custody {

inline constexpr std::string_view kCustodyFile = "resume-custody.json";
inline constexpr std::string_view kLegacyPidFile = "resume.pid";

struct ResumeCustody {
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;  // proc::creation_time of pid
  bool deferred_unproven = false;
  bool operator==(const ResumeCustody&) const = default;
};

struct Check {
  enum class Outcome { None, Alive, Cleared, Deferred };
  Outcome outcome = Outcome::None;
  std::uint32_t pid = 0;  // for Alive and Deferred
  bool operator==(const Check&) const = default;
};

std::filesystem::path resume_custody_path(const std::filesystem::path& dir);
// Records `pid` with its creation time; when that cannot be read (pid 0, a
// process that cannot be queried) the custody is cleared instead.
std::expected<void, ioerr::Error> take_resume_custody(const std::filesystem::path& dir, std::uint32_t pid);
// True for the outcomes Alive and Deferred of a check (which it performs).
bool resume_custody_held(const std::filesystem::path& dir);
// `probe` tells the liveness of a process (the platform's by default).
Check check_resume_custody(const std::filesystem::path& dir,
                           const std::function<proc::Identity(proc::Pid)>& probe = proc::process_identity);
std::expected<void, ioerr::Error> write_resume_custody(const std::filesystem::path& dir, const ResumeCustody& record);
// Success also when nothing was there.
std::expected<void, ioerr::Error> clear_resume_pid(const std::filesystem::path& dir);

}  // namespace kiv::resume_custody

template <>
struct kiv::rec::Record<kiv::resume_custody::ResumeCustody> {
  using T = kiv::resume_custody::ResumeCustody;
  static constexpr std::string_view name = "ResumeCustody";
  static constexpr auto fields =
      std::tuple{rec::field("pid", &T::pid), rec::field("started_at", &T::started_at),
                 rec::field("deferred_unproven", &T::deferred_unproven).or_default()};
};

// What the brain supervisor reads and records about brains and updates: the
// seam `BrainImageLedger`, and the daemon's implementation of it.
//
// The daemon's ledger sits on files of the home, each read or written afresh
// on every call: the release cache `releases` (the update's phase in
// `applied-state.json`, `applied.json`, `last-outcome.json`, and the signed
// hash of the staged artifact in `release.json`), the ready marker
// `brain.ready`, and the node's notification database, where a promotion
// dismisses the update notices and a rollback posts one rollback notice per
// subnet. Every write is best-effort and silent; a missing or malformed
// document reads as nothing recorded. The broker's health answer (`probe`)
// comes from a function the daemon hands in. Used by the supervisor thread
// alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record.hpp"

namespace kiv::brainproc {

// The phase of the node's update attempts, tagged by "phase" in the file.
struct AppliedPending {  // "applied-pending": the new executable is on trial
  std::uint64_t version = 0;
  std::string rollback_binary;  // where the previous executable was moved
  std::uint64_t candidate_started_ms = 0;
  std::optional<std::uint64_t> prior_version;
  bool operator==(const AppliedPending&) const = default;
};
struct Applied {  // "applied": the candidate was promoted
  std::uint64_t version = 0;
  bool operator==(const Applied&) const = default;
};
struct RolledBack {  // "rolled-back": the candidate failed; run the previous executable
  std::uint64_t quarantine_version = 0;
  std::uint64_t running_version = 0;
  std::string rollback_binary;
  bool operator==(const RolledBack&) const = default;
};
using AppliedRecord = std::variant<AppliedPending, Applied, RolledBack>;

// The compact text of a record, "phase" first.
std::string applied_state_text(const AppliedRecord& record);
// The record of a text; none for anything else (unknown keys are skipped).
std::optional<AppliedRecord> parse_applied_state(std::string_view text);

// The release cache of the resolved home: home/releases.
std::filesystem::path releases_dir();

// The platform key of this build's artifact in a staged update set.
inline constexpr std::string_view kPlatformTriple =
#if defined(__aarch64__)
    "aarch64-unknown-linux-gnu";
#else
    "x86_64-unknown-linux-gnu";
#endif

// The signed SHA-256 of this platform's staged artifact when the complete
// staging in `dir` has release number `version`; none otherwise.
std::optional<std::string> staged_artifact_sha256(const std::filesystem::path& dir, std::uint64_t version);

class BrainImageLedger {
 public:
  virtual ~BrainImageLedger() = default;
  virtual std::optional<AppliedRecord> read_applied_state() = 0;
  // "generation" of the ready marker.
  virtual std::optional<std::uint64_t> ready_generation() = 0;
  virtual void clear_ready() = 0;
  // "applied", `applied.json`, outcome "applied", update notices dismissed.
  virtual void record_promoted(std::uint64_t version) = 0;
  // "rolled-back", outcome "rolled-back:<quarantine>", rollback notices posted.
  virtual void record_rolled_back(std::uint64_t quarantine_version, std::uint64_t running_version,
                                  const std::string& rollback_binary) = 0;
  // "exe_hash" of the ready marker.
  virtual std::optional<std::string> ready_exe_hash() = 0;
  // The signed hash of the staged artifact of `version`.
  virtual std::optional<std::string> staged_release(std::uint64_t version) = 0;
  // False while the broker holds a controller writer to a brain that has
  // been blocked past its deadline; true otherwise (also with no broker).
  virtual bool probe() = 0;
};

class DaemonImageLedger final : public BrainImageLedger {
 public:
  // `broker_probe` is empty when the daemon runs without a broker.
  explicit DaemonImageLedger(std::function<bool()> broker_probe) : probe_(std::move(broker_probe)) {}

  std::optional<AppliedRecord> read_applied_state() override;
  std::optional<std::uint64_t> ready_generation() override;
  void clear_ready() override;
  void record_promoted(std::uint64_t version) override;
  void record_rolled_back(std::uint64_t quarantine_version, std::uint64_t running_version,
                          const std::string& rollback_binary) override;
  std::optional<std::string> ready_exe_hash() override;
  std::optional<std::string> staged_release(std::uint64_t version) override;
  bool probe() override { return !probe_ || probe_(); }

 private:
  std::function<bool()> probe_;
};

}  // namespace kiv::brainproc

template <>
struct kiv::rec::Record<kiv::brainproc::AppliedPending> {
  using T = kiv::brainproc::AppliedPending;
  static constexpr std::string_view name = "AppliedPending";
  static constexpr auto fields = std::tuple{rec::field("version", &T::version),
                                            rec::field("rollback_binary", &T::rollback_binary),
                                            rec::field("candidate_started_ms", &T::candidate_started_ms),
                                            rec::field("prior_version", &T::prior_version).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::brainproc::Applied> {
  using T = kiv::brainproc::Applied;
  static constexpr std::string_view name = "Applied";
  static constexpr auto fields = std::tuple{rec::field("version", &T::version)};
};

template <>
struct kiv::rec::Record<kiv::brainproc::RolledBack> {
  using T = kiv::brainproc::RolledBack;
  static constexpr std::string_view name = "RolledBack";
  static constexpr auto fields = std::tuple{rec::field("quarantine_version", &T::quarantine_version),
                                            rec::field("running_version", &T::running_version),
                                            rec::field("rollback_binary", &T::rollback_binary)};
};

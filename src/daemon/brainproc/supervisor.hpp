// The brain supervisor: the daemon thread that keeps the brain running.
//
// It launches `kiv daemon brain --generation N --start-reason R` from the
// daemon's own executable (or, after a rollback, from the previous one),
// watches it, and starts the next generation after an exit, waiting a
// backoff that doubles while brains keep dying young (2 s base, 60 s cap,
// back to the base after a brain that lived 30 s). A restart request from
// the broker cycles the brain at once with start reason "update". After an
// update was applied ("applied-pending" in the release cache) the new brain
// runs as a trial: it must write its ready marker within the trial window
// and stay up a short settle time after it, and it is promoted unless the
// hash in its marker contradicts the signed hash of the staged artifact. A
// candidate that times out or runs the wrong bytes, or three candidates that
// exit during their trials, roll the update back to the previous executable.
// A rollback executable that cannot be started is reported and the daemon's
// own executable runs instead, so the node never stays without a brain.
//
// Each brain leads its own process group, is killed when the supervisor
// thread ends (parent-death signal), and is enrolled in the daemon's reap
// job. The supervisor reaps only its own child, by pid. Every notice is one
// line through the notice emitter on the daemon's standard error. One
// supervisor thread per daemon; it alone launches, watches and kills brains.
// The flags are shared with the daemon (stop) and the broker (restart).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/brainproc/ledger.hpp"
#include "daemon/brainproc/ready.hpp"
#include "daemon/deelevate.hpp"
#include "platform/process.hpp"

namespace kiv::brainproc {

using std::chrono::milliseconds;

inline constexpr milliseconds kBaseBackoff{2'000};
inline constexpr milliseconds kBackoffCap{60'000};
// A brain that lived this long was healthy: the next respawn waits the base.
inline constexpr milliseconds kLongLived{30'000};
inline constexpr milliseconds kTrialWindow{30'000};
// How long a candidate must stay up after its ready marker to be promoted
// (bounded by the trial window): a candidate that crashes right after
// signalling ready is not promoted.
inline constexpr milliseconds kReadySettle{5'000};
inline constexpr milliseconds kPollInterval{200};
inline constexpr std::uint32_t kTrialExitLimit = 3;
// How long killing a brain waits for it to end before going on.
inline constexpr milliseconds kKillWait{5'000};
// How long `BrainSupervisor::stop` waits for the thread to end.
inline constexpr milliseconds kStopWait{10'000};

struct SupervisorTiming {
  milliseconds base_backoff = kBaseBackoff;
  milliseconds trial_window = kTrialWindow;
  milliseconds ready_settle = kReadySettle;
  milliseconds poll = kPollInterval;
};
// The timing of the real supervisor. Tests shorten it with
// KIV_TEST_BRAIN_BACKOFF_MS, KIV_TEST_BRAIN_TRIAL_MS, KIV_TEST_BRAIN_SETTLE_MS
// and KIV_TEST_BRAIN_POLL_MS (decimal milliseconds; anything else is ignored).
SupervisorTiming supervisor_timing();

using Flag = std::shared_ptr<std::atomic<bool>>;

struct SupervisorContext {
  std::optional<std::filesystem::path> exe;     // the daemon's executable, none when unknown
  Flag stop;                                    // raised by the daemon at its end
  Flag restart;                                 // raised by the broker's "brain-restart"
  std::shared_ptr<deelevate::ReapJob> reap_job;  // none: brains are not enrolled
  std::unique_ptr<BrainImageLedger> ledger;
  SupervisorTiming timing;
};

enum class TrialOutcome { Ready, ExitedPreReady, ExitedAfterReady, TimedOut, Stopped };
enum class PromotionVerdict { Matched, Mismatched, Unverified };

// Raises the restart request.
void request_brain_restart(std::atomic<bool>& restart);
// Reads and clears the restart request in one step: whether it was raised.
bool take_restart_request(std::atomic<bool>& restart);

// The base after a brain that lived `kLongLived`, else twice `current`
// (saturating) capped at `kBackoffCap`.
milliseconds next_backoff(milliseconds current, milliseconds lived, milliseconds base);
// Sleeps `duration` in slices of at most `slice`, checking `stop` before each;
// false when it returned early because `stop` was raised.
bool sleep_with_stop(milliseconds duration, const std::atomic<bool>& stop, milliseconds slice = kPollInterval);

// Launches a brain of `generation`: `exe_override`, else the context's
// executable, else the running one; inherits standard output and error and
// the environment; enrolled in the reap job.
std::expected<process::Child, process::Error> spawn_brain(const SupervisorContext& ctx, std::uint64_t generation,
                                                          StartReason reason,
                                                          const std::optional<std::filesystem::path>& exe_override);
// The trial of a candidate just launched as `generation` (see above).
TrialOutcome wait_for_trial_ready(process::Child& child, std::uint64_t generation, const SupervisorTiming& timing,
                                  BrainImageLedger& ledger, const std::atomic<bool>& stop);
// The candidate's marker hash against the staged artifact's signed hash;
// unverified (with a "PROMOTE_BYTES_UNVERIFIED:" line) when either is absent.
PromotionVerdict promotion_check(BrainImageLedger& ledger, std::uint64_t version);
// Records the rollback of an "applied-pending" record; nothing for others.
void roll_back_candidate(BrainImageLedger& ledger, const AppliedRecord& record);
// The supervisor's body; returns when the stop flag is seen.
void brain_supervise_loop(SupervisorContext& ctx);

// The running supervisor thread, as the daemon holds it.
class BrainSupervisor {
 public:
  BrainSupervisor(BrainSupervisor&&) noexcept = default;
  BrainSupervisor& operator=(BrainSupervisor&&) noexcept = default;
  ~BrainSupervisor();

  // The flag the broker raises for "brain-restart".
  const Flag& restart_request() const { return restart_; }
  // Raises the stop flag and waits up to `wait` for the thread to kill its
  // brain and end; true when it ended (the thread is then joined, otherwise
  // left to end with the process).
  bool stop(milliseconds wait = kStopWait);

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;  // guarded by mu
  };
  friend BrainSupervisor start_supervisor_with(SupervisorContext ctx);
  BrainSupervisor() = default;

  Flag stop_;
  Flag restart_;
  std::shared_ptr<Done> done_;
  std::jthread thread_;
};

// Starts the daemon's supervisor: the daemon's executable queried now, a
// fresh restart request, the daemon's ledger over `broker_probe` (empty
// without a broker), `supervisor_timing()`.
BrainSupervisor start_brain_supervisor(Flag stop, std::shared_ptr<deelevate::ReapJob> reap_job,
                                       std::function<bool()> broker_probe);
// The same with every part given (tests).
BrainSupervisor start_supervisor_with(SupervisorContext ctx);

}  // namespace kiv::brainproc

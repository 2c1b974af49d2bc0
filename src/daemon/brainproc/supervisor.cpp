#include "daemon/brainproc/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "daemon/brainproc/generation.hpp"
#include "proto/emit.hpp"

namespace kiv::brainproc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

milliseconds env_ms(const char* name, milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const std::string_view text(v);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return fallback;
  return milliseconds(static_cast<milliseconds::rep>(n));
}

std::uint64_t next_generation(std::uint64_t g) { return g == std::numeric_limits<std::uint64_t>::max() ? g : g + 1; }

milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// Ends a brain: its group (the brain leads it, with anything it started
// there), then reaps it. Failures are ignored: the brain may have ended.
void end_brain(process::Child& child) {
  (void)process::kill_group(child.pid());
  (void)child.signal(SIGKILL);
  (void)child.wait_for(kKillWait);
}

// After a brain ended by itself: what it left in its group goes too. The
// group id is the pid just reaped, which the kernel hands out again only
// after cycling through the whole pid space.
void clear_group(const process::Child& child) { (void)process::kill_group(child.pid()); }

enum class WatchEnd { Stopped, Planned, Unplanned };

WatchEnd watch(process::Child& child, SupervisorContext& ctx) {
  while (true) {
    if (ctx.stop->load()) {
      end_brain(child);
      return WatchEnd::Stopped;
    }
    if (take_restart_request(*ctx.restart)) {
      emit::emit_line("BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the swapped binary");
      end_brain(child);
      return WatchEnd::Planned;
    }
    // Waiting on the child is the poll's pause: an exit is seen at once.
    auto status = child.wait_for(ctx.timing.poll);
    if (!status) {
      emit::emit_line("BRAIN_WAIT_FAIL: " + status.error().text());
      end_brain(child);  // never two brains at once
      return WatchEnd::Unplanned;
    }
    if (*status) {
      emit::emit_line("BRAIN_EXIT: brain child exited (" + (*status)->text() + ") — respawning");
      clear_group(child);
      return WatchEnd::Unplanned;
    }
  }
}

// The supervisor thread's own state.
struct Pass {
  std::uint64_t generation = 0;
  StartReason reason = StartReason::Cold;
  milliseconds backoff{0};
  std::uint32_t trial_exits = 0;
  Clock::time_point began;
};

// Step 3 after a watch or a failed launch; false when the thread must end.
bool respawn(Pass& pass, bool planned, const SupervisorContext& ctx) {
  if (ctx.stop->load()) return false;
  pass.generation = next_generation(pass.generation);
  if (planned) {
    pass.reason = StartReason::Update;
    pass.backoff = ctx.timing.base_backoff;
    emit::emit_line("BRAIN_RESTART: planned update respawn (generation " + std::to_string(pass.generation) + ")");
    return true;
  }
  pass.reason = StartReason::Crash;
  pass.backoff = next_backoff(pass.backoff, since(pass.began), ctx.timing.base_backoff);
  emit::emit_line("BRAIN_RESTART: supervised respawn in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pass.backoff).count()) + "s");
  return sleep_with_stop(pass.backoff, *ctx.stop, ctx.timing.poll);
}

// Launches the pass's brain. A rollback executable that cannot be started
// does not leave the node without a brain: the daemon's own runs instead.
std::expected<process::Child, process::Error> launch(const SupervisorContext& ctx, const Pass& pass,
                                                     const std::optional<fs::path>& exe_override) {
  auto child = spawn_brain(ctx, pass.generation, pass.reason, exe_override);
  if (!child && exe_override) {
    emit::emit_line("BRAIN_ROLLBACK_BINARY_UNUSABLE: " + exe_override->string() + ": " + child.error().text() +
                    " — keeping the current executable for the brain");
    child = spawn_brain(ctx, pass.generation, pass.reason, std::nullopt);
  }
  return child;
}

enum class TrialNext { Watch, NextPass, End };

// Steps 4 to 6: what follows a candidate's trial.
TrialNext run_trial(process::Child& child, const AppliedPending& pending, Pass& pass, SupervisorContext& ctx) {
  BrainImageLedger& ledger = *ctx.ledger;
  const AppliedRecord record{pending};
  const std::string version = std::to_string(pending.version);
  // A failed candidate is ended, the update rolled back, and the next pass
  // starts at once.
  auto reject = [&] {
    end_brain(child);
    roll_back_candidate(ledger, record);
    pass.trial_exits = 0;
    pass.generation = next_generation(pass.generation);
    pass.reason = StartReason::Crash;
    pass.backoff = ctx.timing.base_backoff;
    return TrialNext::NextPass;
  };
  const TrialOutcome outcome = wait_for_trial_ready(child, pass.generation, ctx.timing, ledger, *ctx.stop);
  switch (outcome) {
    case TrialOutcome::Stopped:
      end_brain(child);
      return TrialNext::End;
    case TrialOutcome::ExitedPreReady:
    case TrialOutcome::ExitedAfterReady: {
      end_brain(child);
      ++pass.trial_exits;
      const std::string count = std::to_string(pass.trial_exits) + "/" + std::to_string(kTrialExitLimit);
      emit::emit_line(outcome == TrialOutcome::ExitedPreReady
                          ? "BRAIN_TRIAL_EXIT: candidate exited pre-ready (" + count + ")"
                          : "BRAIN_TRIAL_EXIT: candidate exited after signalling ready, before promotion (" + count +
                                ")");
      if (pass.trial_exits >= kTrialExitLimit) {
        roll_back_candidate(ledger, record);
        pass.trial_exits = 0;
        pass.backoff = ctx.timing.base_backoff;
      } else {
        pass.backoff = next_backoff(pass.backoff, since(pass.began), ctx.timing.base_backoff);
      }
      pass.generation = next_generation(pass.generation);
      pass.reason = StartReason::Crash;
      return sleep_with_stop(pass.backoff, *ctx.stop, ctx.timing.poll) ? TrialNext::NextPass : TrialNext::End;
    }
    case TrialOutcome::TimedOut:
      emit::emit_line("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback");
      return reject();
    case TrialOutcome::Ready:
      break;
  }
  if (promotion_check(ledger, pending.version) == PromotionVerdict::Mismatched) {
    emit::emit_line("BRAIN_PROMOTE_REJECTED: candidate v" + version + " ready but running the WRONG bytes (generation " +
                    std::to_string(pass.generation) + ") — rolling back (KH 6.11)");
    return reject();
  }
  emit::emit_line("BRAIN_PROMOTED: candidate v" + version + " signalled ready (generation " +
                  std::to_string(pass.generation) + ") — swap accepted");
  ledger.record_promoted(pending.version);
  pass.trial_exits = 0;
  pass.backoff = ctx.timing.base_backoff;
  return TrialNext::Watch;
}

}  // namespace

SupervisorTiming supervisor_timing() {
  return SupervisorTiming{.base_backoff = env_ms("KIV_TEST_BRAIN_BACKOFF_MS", kBaseBackoff),
                          .trial_window = env_ms("KIV_TEST_BRAIN_TRIAL_MS", kTrialWindow),
                          .ready_settle = env_ms("KIV_TEST_BRAIN_SETTLE_MS", kReadySettle),
                          .poll = env_ms("KIV_TEST_BRAIN_POLL_MS", kPollInterval)};
}

void request_brain_restart(std::atomic<bool>& restart) { restart.store(true); }

bool take_restart_request(std::atomic<bool>& restart) { return restart.exchange(false); }

milliseconds next_backoff(milliseconds current, milliseconds lived, milliseconds base) {
  if (lived >= kLongLived) return base;
  const auto max = milliseconds::max();
  const milliseconds doubled = current > max / 2 ? max : current * 2;
  return std::min(doubled, kBackoffCap);
}

bool sleep_with_stop(milliseconds duration, const std::atomic<bool>& stop, milliseconds slice) {
  const auto end = Clock::now() + duration;
  while (true) {
    if (stop.load()) return false;
    const auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(slice, end - now));
  }
}

std::expected<process::Child, process::Error> spawn_brain(const SupervisorContext& ctx, std::uint64_t generation,
                                                          StartReason reason,
                                                          const std::optional<fs::path>& exe_override) {
  fs::path exe;
  if (exe_override) {
    exe = *exe_override;
  } else if (ctx.exe) {
    exe = *ctx.exe;
  } else {
    auto running = process::current_exe();
    if (!running) return std::unexpected(running.error());
    exe = *running;
  }
  process::Command cmd{
      .program = exe,
      .args = {"daemon", "brain", "--generation", std::to_string(generation), "--start-reason",
               std::string(start_reason_name(reason))},
      .stdout_fd = STDOUT_FILENO,
      .stderr_fd = STDERR_FILENO,
      .detach = process::Detach::NewGroup,
      .die_with_creator = true,
  };
  auto child = process::start(cmd);
  if (child && ctx.reap_job) ctx.reap_job->assign(static_cast<proc::Pid>(child->pid()));
  return child;
}

TrialOutcome wait_for_trial_ready(process::Child& child, std::uint64_t generation, const SupervisorTiming& timing,
                                  BrainImageLedger& ledger, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + timing.trial_window;
  std::optional<Clock::time_point> ready_since;
  while (true) {
    if (stop.load()) return TrialOutcome::Stopped;
    const auto now = Clock::now();
    if (!ready_since && ledger.ready_generation() == generation) ready_since = now;
    if (ready_since && (now - *ready_since >= timing.ready_settle || now >= deadline) && ledger.probe()) {
      return TrialOutcome::Ready;
    }
    if (now >= deadline) return TrialOutcome::TimedOut;
    // A candidate that ends before it is promoted failed its trial, also
    // after it signalled ready. Waiting on it is the poll's pause.
    auto status = child.wait_for(std::min<milliseconds>(timing.poll, std::chrono::ceil<milliseconds>(deadline - now)));
    if (!status) emit::emit_line("BRAIN_TRIAL_WAIT_FAIL: " + status.error().text());
    if (!status || *status) {
      // It may have written its marker just before it ended.
      const bool was_ready = ready_since || ledger.ready_generation() == generation;
      return was_ready ? TrialOutcome::ExitedAfterReady : TrialOutcome::ExitedPreReady;
    }
  }
}

PromotionVerdict promotion_check(BrainImageLedger& ledger, std::uint64_t version) {
  const auto artifact = ledger.staged_release(version);
  const auto running = ledger.ready_exe_hash();
  if (artifact && running) return *artifact == *running ? PromotionVerdict::Matched : PromotionVerdict::Mismatched;
  emit::emit_line("PROMOTE_BYTES_UNVERIFIED:" + std::to_string(version) + ":" +
                  (artifact ? "ready-hash-absent" : "artifact-hash-absent"));
  return PromotionVerdict::Unverified;
}

void roll_back_candidate(BrainImageLedger& ledger, const AppliedRecord& record) {
  const auto* pending = std::get_if<AppliedPending>(&record);
  if (pending == nullptr) return;
  const std::uint64_t prior =
      pending->prior_version.value_or(pending->version > 0 ? pending->version - 1 : 0);
  emit::emit_line("BRAIN_ROLLBACK: update v" + std::to_string(pending->version) +
                  " failed readiness — rolling back to v" + std::to_string(prior) + " (" + pending->rollback_binary +
                  "), quarantining v" + std::to_string(pending->version));
  ledger.record_rolled_back(pending->version, prior, pending->rollback_binary);
}

void brain_supervise_loop(SupervisorContext& ctx) {
  Pass pass{.backoff = ctx.timing.base_backoff};
  while (true) {
    // 1.1 to 1.5
    if (ctx.stop->load()) return;
    pass.began = Clock::now();
    const auto state = ctx.ledger->read_applied_state();
    std::optional<fs::path> exe_override;
    if (const auto* rolled = state ? std::get_if<RolledBack>(&*state) : nullptr) {
      exe_override = fs::path(rolled->rollback_binary);
    }
    const auto* pending = state ? std::get_if<AppliedPending>(&*state) : nullptr;
    if (pending != nullptr) ctx.ledger->clear_ready();
    set_current_generation(pass.generation);
    // 1.6
    auto child = launch(ctx, pass, exe_override);
    if (!child) {
      emit::emit_line("BRAIN_SPAWN_FAIL: " + child.error().text());
      if (!respawn(pass, false, ctx)) return;
      continue;
    }
    // 1.7
    if (pending != nullptr) {
      switch (run_trial(*child, *pending, pass, ctx)) {
        case TrialNext::End:
          return;
        case TrialNext::NextPass:
          continue;
        case TrialNext::Watch:
          break;
      }
    }
    // 1.8, 1.9
    const WatchEnd end = watch(*child, ctx);
    if (end == WatchEnd::Stopped || !respawn(pass, end == WatchEnd::Planned, ctx)) return;
  }
}

// ---- the thread ----

BrainSupervisor::~BrainSupervisor() {
  if (thread_.joinable()) stop();
}

bool BrainSupervisor::stop(milliseconds wait) {
  if (!thread_.joinable()) return true;
  stop_->store(true);
  bool ended = false;
  {
    std::unique_lock lock(done_->mu);
    ended = done_->cv.wait_for(lock, wait, [&] { return done_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

BrainSupervisor start_supervisor_with(SupervisorContext ctx) {
  BrainSupervisor sup;
  sup.stop_ = ctx.stop;
  sup.restart_ = ctx.restart;
  sup.done_ = std::make_shared<BrainSupervisor::Done>();
  sup.thread_ = kiv::spawn("brain-supervise", [ctx = std::move(ctx), done = sup.done_]() mutable {
    brain_supervise_loop(ctx);
    std::lock_guard lock(done->mu);
    done->ended = true;
    done->cv.notify_all();
  });
  return sup;
}

BrainSupervisor start_brain_supervisor(Flag stop, std::shared_ptr<deelevate::ReapJob> reap_job,
                                       std::function<bool()> broker_probe) {
  auto exe = process::current_exe();
  return start_supervisor_with(SupervisorContext{
      .exe = exe ? std::optional<fs::path>(*exe) : std::nullopt,
      .stop = std::move(stop),
      .restart = std::make_shared<std::atomic<bool>>(false),
      .reap_job = std::move(reap_job),
      .ledger = std::make_unique<DaemonImageLedger>(std::move(broker_probe)),
      .timing = supervisor_timing(),
  });
}

}  // namespace kiv::brainproc

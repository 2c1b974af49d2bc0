// The brain supervisor: backoff, trials and promotion with a fake ledger, and
// whole scenarios with a stand-in brain executable (a shell script whose
// every launch follows one line of a plan) on a home of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon/brainproc/generation.hpp"
#include "daemon/brainproc/ledger.hpp"
#include "daemon/brainproc/supervisor.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"
#include "store/node/epoch.hpp"
#include "store/delivery/notif.hpp"
#include "store/node/perch.hpp"
#include "store/node/subnet.hpp"
#include "support/support.hpp"

namespace kiv::brainproc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// ---- Pure parts ----

TEST(Backoff, DoublesWhileBrainsDieYoungAndResetsAfterALongLife) {
  struct Case {
    milliseconds current, lived, next;
  };
  for (const Case c : {Case{2s, 1s, 4s}, Case{4s, 1s, 8s}, Case{32s, 1s, 60s}, Case{60s, 29'999ms, 60s},
                       Case{60s, 30s, 2s}, Case{8s, 45s, 2s}, Case{milliseconds::max(), 0ms, 60s}}) {
    SCOPED_TRACE(c.current.count());
    EXPECT_EQ(next_backoff(c.current, c.lived, 2s), c.next);
  }
}

TEST(Backoff, SleepWithStopEndsEarlyOnTheFlag) {
  std::atomic<bool> stop{false};
  EXPECT_TRUE(sleep_with_stop(5ms, stop, 1ms));
  stop = true;
  EXPECT_FALSE(sleep_with_stop(1h, stop, 1ms));
}

TEST(RestartRequest, TwoRequestsBetweenChecksCauseOneRestart) {
  std::atomic<bool> flag{false};
  EXPECT_FALSE(take_restart_request(flag));
  request_brain_restart(flag);
  request_brain_restart(flag);
  EXPECT_TRUE(take_restart_request(flag));
  EXPECT_FALSE(take_restart_request(flag));
}

TEST(AppliedState, ReadsAndWritesEachPhase) {
  EXPECT_EQ(applied_state_text(AppliedPending{3, "x", 5, std::nullopt}),
            R"({"phase":"applied-pending","version":3,"rollback_binary":"x","candidate_started_ms":5,)"
            R"("prior_version":null})");
  EXPECT_EQ(applied_state_text(Applied{4}), R"({"phase":"applied","version":4})");
  EXPECT_EQ(applied_state_text(RolledBack{7, 6, "/old"}),
            R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":"/old"})");

  auto pending = parse_applied_state(
      R"({"phase":"applied-pending","version":3,"rollback_binary":"x","candidate_started_ms":5,"extra":1})");
  ASSERT_TRUE(pending);
  ASSERT_TRUE(std::holds_alternative<AppliedPending>(*pending));
  EXPECT_EQ(std::get<AppliedPending>(*pending).prior_version, std::nullopt);
  for (std::string_view bad : {R"({"phase":"applied"})", R"({"version":4})", R"({"phase":"done","version":4})",
                               R"({"phase":"applied","version":"4"})", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_applied_state(bad), std::nullopt);
  }
}

// A ledger whose answers the test sets and whose records it inspects.
struct FakeLedger : BrainImageLedger {
  std::optional<AppliedRecord> state;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> hash;
  std::optional<std::string> artifact;
  std::atomic<bool> healthy{true};
  std::vector<std::string> records;

  std::optional<AppliedRecord> read_applied_state() override { return state; }
  std::optional<std::uint64_t> ready_generation() override { return generation; }
  void clear_ready() override { generation.reset(); }
  void record_promoted(std::uint64_t v) override { records.push_back("promoted " + std::to_string(v)); }
  void record_rolled_back(std::uint64_t q, std::uint64_t r, const std::string& bin) override {
    records.push_back("rolled-back " + std::to_string(q) + " " + std::to_string(r) + " " + bin);
  }
  std::optional<std::string> ready_exe_hash() override { return hash; }
  std::optional<std::string> staged_release(std::uint64_t) override { return artifact; }
  bool probe() override { return healthy; }
};

TEST(Promotion, JudgesTheMarkerHashAgainstTheStagedArtifact) {
  struct Case {
    std::optional<std::string> artifact, hash;
    PromotionVerdict verdict;
    std::string notice;
  };
  const Case cases[] = {
      {"aa", "aa", PromotionVerdict::Matched, ""},
      {"aa", "bb", PromotionVerdict::Mismatched, ""},
      {std::nullopt, "aa", PromotionVerdict::Unverified, "PROMOTE_BYTES_UNVERIFIED:7:artifact-hash-absent\n"},
      {"aa", std::nullopt, PromotionVerdict::Unverified, "PROMOTE_BYTES_UNVERIFIED:7:ready-hash-absent\n"},
      {std::nullopt, std::nullopt, PromotionVerdict::Unverified, "PROMOTE_BYTES_UNVERIFIED:7:artifact-hash-absent\n"},
  };
  for (const Case& c : cases) {
    emit::Capture capture;
    FakeLedger ledger;
    ledger.artifact = c.artifact;
    ledger.hash = c.hash;
    EXPECT_EQ(promotion_check(ledger, 7), c.verdict);
    EXPECT_EQ(capture.text(), c.notice);
  }
}

TEST(Rollback, NamesThePriorVersionOrTheOneBefore) {
  struct Case {
    AppliedRecord record;
    std::string notice, recorded;
  };
  const Case cases[] = {
      {AppliedPending{7, "/old", 1, 5},
       "BRAIN_ROLLBACK: update v7 failed readiness — rolling back to v5 (/old), quarantining v7\n",
       "rolled-back 7 5 /old"},
      {AppliedPending{7, "/old", 1, std::nullopt},
       "BRAIN_ROLLBACK: update v7 failed readiness — rolling back to v6 (/old), quarantining v7\n",
       "rolled-back 7 6 /old"},
      {AppliedPending{0, "/old", 1, std::nullopt},
       "BRAIN_ROLLBACK: update v0 failed readiness — rolling back to v0 (/old), quarantining v0\n",
       "rolled-back 0 0 /old"},
      {Applied{7}, "", ""},
  };
  for (const Case& c : cases) {
    emit::Capture capture;
    FakeLedger ledger;
    roll_back_candidate(ledger, c.record);
    EXPECT_EQ(capture.text(), c.notice);
    EXPECT_EQ(ledger.records, c.recorded.empty() ? std::vector<std::string>{} : std::vector{c.recorded});
  }
}

// ---- Scenarios with a stand-in brain ----

// Each launch appends "<pid> <program> <args>" to `launches` and then acts as
// its line of `plan` says (the last line for every later launch): exit (code
// 3), idle, ready (marker with this generation, and the hash in `hash` when
// that file exists, then idle), ready-exit (marker, then exit 1).
constexpr const char* kFakeBrain = R"SH(#!/bin/sh
d="$(dirname "$0")"
echo "$$ $0 $*" >> "$d/launches"
n=$(wc -l < "$d/launches")
act=$(sed -n "${n}p" "$d/plan")
[ -n "$act" ] || act=$(tail -n 1 "$d/plan")
marker() {
  if [ -f "$d/hash" ]; then
    printf '{"pid":%s,"generation":%s,"exe_hash":"%s"}' "$$" "$1" "$(cat "$d/hash")" > "$KIV_HOME/brain.ready.tmp"
  else
    printf '{"pid":%s,"generation":%s}' "$$" "$1" > "$KIV_HOME/brain.ready.tmp"
  fi
  mv "$KIV_HOME/brain.ready.tmp" "$KIV_HOME/brain.ready"
}
case "$act" in
  exit) exit 3 ;;
  ready) marker "$4"; exec sleep 600 ;;
  ready-exit) marker "$4"; exit 1 ;;
  *) exec sleep 600 ;;
esac
)SH";

struct Launch {
  proc::Pid pid = 0;
  std::string program;
  std::string generation;
  std::string reason;
};

class Supervising : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("KIV_HOME")) saved_home_ = old;
    ::setenv("KIV_HOME", home().c_str(), 1);
    fs::create_directories(home());
    current_ = script("brain.sh");
    rollback_ = script("previous.sh");
  }
  void TearDown() override {
    if (sup_) {
      EXPECT_TRUE(sup_->stop());
    }
    sup_.reset();
    for (const Launch& l : launches()) EXPECT_TRUE(proc::pid_gone(l.pid)) << "brain " << l.pid << " still runs";
    if (saved_home_)
      ::setenv("KIV_HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("KIV_HOME");
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path releases() const { return home() / "releases"; }
  fs::path script(const std::string& name) {
    const fs::path p = tmp_.path() / name;
    test::write_file(p, kFakeBrain);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  void plan(std::initializer_list<std::string> acts) {
    std::string text;
    for (const auto& a : acts) text += a + "\n";
    test::write_file(tmp_.path() / "plan", text);
  }
  void write_state(const AppliedRecord& r) {
    fs::create_directories(releases());
    test::write_file(releases() / "applied-state.json", applied_state_text(r));
  }
  std::optional<AppliedRecord> state() {
    auto text = test::read_file(releases() / "applied-state.json");
    return text ? parse_applied_state(*text) : std::nullopt;
  }
  // A complete single release of `version` whose signed hash is `sha`.
  void stage(std::uint64_t version, const std::string& sha) {
    fs::create_directories(releases());
    test::write_file(releases() / "artifact.bin", "bytes");
    const std::string meta = R"({"version":)" + std::to_string(version) + R"(,"artifact_sha256":")" + sha + "\"}";
    nlohmann::ordered_json signed_doc = {{"metadata_json", meta}, {"signature_hex", "00"}};
    test::write_file(releases() / "release.json", signed_doc.dump(2));
  }

  void start(SupervisorTiming timing, std::optional<fs::path> exe = std::nullopt) {
    auto ledger = std::make_unique<DaemonImageLedger>(std::function<bool()>{});
    sup_.emplace(start_supervisor_with(SupervisorContext{
        .exe = exe ? exe : std::optional(current_),
        .stop = std::make_shared<std::atomic<bool>>(false),
        .restart = std::make_shared<std::atomic<bool>>(false),
        .reap_job = nullptr,
        .ledger = std::move(ledger),
        .timing = timing,
    }));
  }
  static SupervisorTiming fast(milliseconds trial = 10s, milliseconds settle = 50ms) {
    return SupervisorTiming{.base_backoff = 20ms, .trial_window = trial, .ready_settle = settle, .poll = 5ms};
  }

  std::vector<Launch> launches() const {
    std::vector<Launch> out;
    std::istringstream in(test::read_file(tmp_.path() / "launches").value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      Launch l;
      std::string daemon_word, brain_word, gen_flag, reason_flag;
      words >> l.pid >> l.program >> daemon_word >> brain_word >> gen_flag >> l.generation >> reason_flag >> l.reason;
      out.push_back(l);
    }
    return out;
  }
  bool wait_launches(std::size_t n) {
    return test::wait_until([&] { return launches().size() >= n; });
  }
  bool wait_line(std::string_view prefix, std::size_t n = 1) {
    return test::wait_until([&] { return count_prefix(capture_.lines(), prefix) >= n; });
  }
  bool has_line(const std::string& line) const {
    const auto lines = capture_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void expect_launch(std::size_t i, const fs::path& program, std::uint64_t generation, std::string_view reason) {
    const auto all = launches();
    ASSERT_GT(all.size(), i);
    EXPECT_EQ(all[i].program, program.string()) << "launch " << i;
    EXPECT_EQ(all[i].generation, std::to_string(generation)) << "launch " << i;
    EXPECT_EQ(all[i].reason, reason) << "launch " << i;
  }

  // Notifications of subnet "s1": one undismissed row of each update key.
  void seed_notifications() {
    subnet::SubnetStore store;
    store.subnets.push_back(subnet::SubnetRecord{.name = "s1", .seed_hex = std::string(40, 'a')});
    ASSERT_TRUE(subnet::save_subnet_store(store));
    auto db = notif::open_notifs();
    ASSERT_TRUE(db);
    auto epoch = epoch::load_epoch();
    for (std::string_view key : {"kiv-core:update-staged", "kiv-core:rollback"}) {
      ASSERT_TRUE(notif::post_notif(db->get(), "n", epoch, "s1", "update", "kiv-update", "b",
                                    notif::NotifScope::Subnet, key, std::nullopt));
    }
  }
  std::vector<notif::NotifRow> notifications() {
    auto db = notif::open_notifs();
    EXPECT_TRUE(db);
    return notif::list_for_subnet(db->get(), "s1").value_or(std::vector<notif::NotifRow>{});
  }

  test::TempDir tmp_;
  std::optional<std::string> saved_home_;
  fs::path current_, rollback_;
  emit::Capture capture_;
  std::optional<BrainSupervisor> sup_;
};

TEST_F(Supervising, ColdStartIsGenerationZeroAndACrashRespawnsGenerationOne) {
  plan({"exit", "idle"});
  start(fast());
  ASSERT_TRUE(wait_launches(2));
  expect_launch(0, current_, 0, "cold");
  expect_launch(1, current_, 1, "crash");
  EXPECT_TRUE(has_line("BRAIN_EXIT: brain child exited (exit code 3) — respawning")) << capture_.text();
  EXPECT_TRUE(has_line("BRAIN_RESTART: supervised respawn in 0s")) << capture_.text();
  EXPECT_TRUE(test::wait_until([] { return current_generation() == 1u; }));
}

TEST_F(Supervising, RestartRequestCyclesTheBrainAtOnceWithReasonUpdate) {
  plan({"idle"});
  start(SupervisorTiming{.base_backoff = 1h, .poll = 5ms});  // only a planned restart can start a second brain
  ASSERT_TRUE(wait_launches(1));
  request_brain_restart(*sup_->restart_request());
  ASSERT_TRUE(wait_launches(2));
  expect_launch(1, current_, 1, "update");
  EXPECT_TRUE(test::wait_until([&] { return proc::pid_gone(launches()[0].pid); }));
  EXPECT_TRUE(has_line("BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the swapped binary"));
  EXPECT_TRUE(has_line("BRAIN_RESTART: planned update respawn (generation 1)"));
}

TEST_F(Supervising, StopDuringTheBackoffEndsWithoutAnotherLaunch) {
  plan({"exit"});
  start(SupervisorTiming{.base_backoff = 1h, .poll = 5ms});
  ASSERT_TRUE(wait_line("BRAIN_RESTART: supervised respawn in "));
  EXPECT_TRUE(sup_->stop(2s));
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(Supervising, AFailedLaunchIsRetriedWithARisingGeneration) {
  plan({"idle"});
  start(fast(), tmp_.path() / "missing");
  ASSERT_TRUE(wait_line("BRAIN_SPAWN_FAIL: ", 2));
  EXPECT_TRUE(test::wait_until([] { return current_generation() >= 1u; }));
  EXPECT_TRUE(launches().empty());
}

TEST_F(Supervising, ReadyCandidateWithTheStagedBytesIsPromoted) {
  seed_notifications();
  write_state(AppliedPending{7, rollback_.string(), 1, 6});
  stage(7, "cafe");
  test::write_file(tmp_.path() / "hash", "cafe");
  plan({"ready"});
  start(fast());
  // The notices are dismissed last.
  ASSERT_TRUE(test::wait_until([&] {
    const auto rows = notifications();
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.dismissed; });
  }));
  EXPECT_TRUE(has_line("BRAIN_PROMOTED: candidate v7 signalled ready (generation 0) — swap accepted"));
  EXPECT_EQ(test::read_file(releases() / "applied-state.json"), R"({"phase":"applied","version":7})");
  EXPECT_EQ(test::read_file(releases() / "applied.json"), R"({"version":7})");
  EXPECT_EQ(test::read_file(releases() / "last-outcome.json"), R"({"outcome":"applied"})");
  // The promoted brain is watched like any other.
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_FALSE(proc::pid_gone(launches()[0].pid));
}

TEST_F(Supervising, CandidateRunningOtherBytesIsRejectedAndRolledBack) {
  seed_notifications();
  write_state(AppliedPending{7, rollback_.string(), 1, 5});
  stage(7, "cafe");
  test::write_file(tmp_.path() / "hash", "beef");
  plan({"ready", "idle"});
  start(fast());
  ASSERT_TRUE(wait_launches(2));
  EXPECT_TRUE(has_line(
      "BRAIN_PROMOTE_REJECTED: candidate v7 ready but running the WRONG bytes (generation 0) — rolling back (KH 6.11)"));
  EXPECT_TRUE(has_line("BRAIN_ROLLBACK: update v7 failed readiness — rolling back to v5 (" + rollback_.string() +
                       "), quarantining v7"));
  expect_launch(1, rollback_, 1, "crash");
  EXPECT_EQ(state(), AppliedRecord(RolledBack{7, 5, rollback_.string()}));
  EXPECT_EQ(test::read_file(releases() / "last-outcome.json"), R"({"outcome":"rolled-back:7"})");
  int rollback_rows = 0;
  for (const auto& row : notifications()) {
    if (row.kind != "rollback") continue;
    ++rollback_rows;
    EXPECT_EQ(row.from_id, "kiv-update");
    EXPECT_EQ(row.coalesce_key, "kiv-core:rollback");
    EXPECT_EQ(row.scope, notif::NotifScope::Node);
    EXPECT_EQ(row.body,
              "update v7 failed to come up — rolled back to v5, quarantined\nthe daemon is healthy on the previous "
              "version (auto-rollback)");
  }
  EXPECT_EQ(rollback_rows, 1);
}

TEST_F(Supervising, CandidateThatNeverGetsReadyTimesOutAndRollsBack) {
  write_state(AppliedPending{3, rollback_.string(), 1, std::nullopt});
  test::write_file(home() / "brain.ready", R"({"pid":1,"generation":0})");  // stale: must not count
  plan({"idle"});
  start(fast(300ms));
  ASSERT_TRUE(wait_launches(2));
  EXPECT_TRUE(has_line("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback"));
  EXPECT_EQ(count_prefix(capture_.lines(), "BRAIN_PROMOTED"), 0u);
  EXPECT_TRUE(proc::pid_gone(launches()[0].pid));
  expect_launch(1, rollback_, 1, "crash");
  EXPECT_EQ(state(), AppliedRecord(RolledBack{3, 2, rollback_.string()}));
}

// Three candidates that end during their trials roll the update back; one
// that ends right after writing its marker is no better than one that never
// wrote it.
class TrialExits : public Supervising, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrialExits, ThreeInARowRollBackAndNoneIsPromoted) {
  const std::string act = GetParam();
  write_state(AppliedPending{7, rollback_.string(), 1, 6});
  plan({act, act, act, "idle"});
  start(fast(10s, 500ms));
  ASSERT_TRUE(wait_launches(4));
  const std::string what = act == "exit" ? "candidate exited pre-ready" :
                                           "candidate exited after signalling ready, before promotion";
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(has_line("BRAIN_TRIAL_EXIT: " + what + " (" + std::to_string(k) + "/3)")) << capture_.text();
  }
  EXPECT_EQ(count_prefix(capture_.lines(), "BRAIN_PROMOTED"), 0u);
  EXPECT_EQ(count_prefix(capture_.lines(), "BRAIN_ROLLBACK: update v7 failed readiness — rolling back to v6"), 1u);
  for (std::size_t i = 0; i < 3; ++i) expect_launch(i, current_, i, i == 0 ? "cold" : "crash");
  expect_launch(3, rollback_, 3, "crash");
  EXPECT_EQ(state(), AppliedRecord(RolledBack{7, 6, rollback_.string()}));
}

INSTANTIATE_TEST_SUITE_P(Supervising, TrialExits, ::testing::Values("exit", "ready-exit"));

TEST_F(Supervising, MissingRollbackExecutableIsReportedAndTheCurrentOneRuns) {
  const fs::path gone = tmp_.path() / "kiv.old";
  write_state(RolledBack{7, 6, gone.string()});
  plan({"idle"});
  start(fast());
  ASSERT_TRUE(wait_launches(1));
  expect_launch(0, current_, 0, "cold");
  EXPECT_EQ(count_prefix(capture_.lines(), "BRAIN_ROLLBACK_BINARY_UNUSABLE: " + gone.string() + ": "), 1u)
      << capture_.text();
  EXPECT_EQ(count_prefix(capture_.lines(), "BRAIN_SPAWN_FAIL"), 0u);
}

TEST_F(Supervising, RolledBackStateRunsTheRollbackExecutable) {
  write_state(RolledBack{7, 6, rollback_.string()});
  plan({"idle"});
  start(fast());
  ASSERT_TRUE(wait_launches(1));
  expect_launch(0, rollback_, 0, "cold");
}

// ---- The trial against a fake ledger: the broker's probe ----

TEST_F(Supervising, ReadyCandidateWaitsForTheProbeUntilTheDeadline) {
  plan({"idle"});
  SupervisorContext ctx{.exe = current_, .stop = std::make_shared<std::atomic<bool>>(false)};
  auto child = spawn_brain(ctx, 4, StartReason::Update, std::nullopt);
  ASSERT_TRUE(child);
  FakeLedger ledger;
  ledger.generation = 4;
  ledger.healthy = false;
  std::atomic<bool> stop{false};
  EXPECT_EQ(wait_for_trial_ready(*child, 4, fast(100ms, 0ms), ledger, stop), TrialOutcome::TimedOut);
  ledger.healthy = true;
  EXPECT_EQ(wait_for_trial_ready(*child, 4, fast(10s, 0ms), ledger, stop), TrialOutcome::Ready);
  stop = true;
  EXPECT_EQ(wait_for_trial_ready(*child, 4, fast(10s, 0ms), ledger, stop), TrialOutcome::Stopped);
  (void)child->signal(SIGKILL);
  EXPECT_TRUE(child->wait_for(10s).value().has_value());
  expect_launch(0, current_, 4, "update");
}

}  // namespace
}  // namespace kiv::brainproc

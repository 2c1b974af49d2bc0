// Finding, starting and stopping the daemon against a seed map served in this
// process (so no daemon is launched), plus the start window's count.
#include "daemon/lifecycle/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/thread.hpp"
#include "daemon/daemon.hpp"
#include "daemon/lifecycle/run.hpp"
#include "daemon/seedmap.hpp"
#include "platform/test_child.hpp"
#include "proto/emit.hpp"
#include "store/node/daemon_inhibit.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

class Presence : public ::testing::Test {
 protected:
  // Serves the home's seed socket in this process, as a daemon would.
  void serve() {
    server_ =
        spawn("seed-serve", [] { (void)seedmap::seedmap_serve(daemon::seed_socket_name(), seedmap::seed_map_new()); });
    ASSERT_TRUE(wait_until([] { return daemon::daemon_alive(); }));
  }
  void TearDown() override {
    if (server_.joinable() && daemon::daemon_alive()) (void)seedmap::seedmap_stop(daemon::seed_socket_name());
  }

  TempDir rt_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", rt_.path().string()};
  ScopedHome home_;
  ScopedEnv launch_{"KIV_FORCE_LAUNCH_RUNG", "setsid"};
  // Anything launched by mistake would be this, and fail: no test here may launch.
  ScopedEnv exe_{"KIV_TEST_DAEMON_EXE", "/nonexistent/kiv"};
  std::jthread server_;
};

// Child role "claim": claims the home of KIV_HOME as a daemon does, says
// CLAIMED and holds the claim, answering nothing, until its standard input
// closes.
TEST(PresenceChild, HoldsTheClaim) {
  if (child_role() != "claim") GTEST_SKIP() << "child role only";
  auto claim = daemon::claim_home();
  ASSERT_TRUE(claim) << claim.error().text();
  say("CLAIMED");
  wait_for_stdin_eof();
}

TEST(StartWindow, NeverAnsweringDaemonGetsExactly200Checks) {
  int checks = 0;
  std::chrono::milliseconds slept{0};
  auto r =
      daemon::wait_for_daemon_with([&] { return ++checks, false; }, [&](std::chrono::milliseconds d) { slept += d; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, codec::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "daemon did not come up within the start window");
  EXPECT_EQ(checks, 200);
  EXPECT_EQ(slept, 5000ms);
}

TEST(StartWindow, AnswerEndsTheWait) {
  int checks = 0;
  int pauses = 0;
  EXPECT_TRUE(daemon::wait_for_daemon_with([&] { return ++checks == 3; }, [&](auto) { ++pauses; }));
  EXPECT_EQ(pauses, 2);
}

TEST_F(Presence, RunningDaemonWinsOverTheMarkerSilently) {
  serve();
  ASSERT_TRUE(daemon_inhibit::mark_operator_stop());
  emit::Capture cap;
  EXPECT_EQ(daemon::autostart_daemon(), daemon::AutostartOutcome::AlreadyRunning);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(Presence, MarkerDeclinesAutomaticStartsButEnsureSucceeds) {
  ASSERT_TRUE(daemon_inhibit::mark_operator_stop());
  emit::Capture cap;
  EXPECT_EQ(daemon::autostart_daemon(), daemon::AutostartOutcome::Declined);
  EXPECT_TRUE(daemon::ensure_daemon());
  EXPECT_EQ(cap.lines(), (std::vector<std::string>(
                             2, "DAEMON_START_DECLINED: daemon stopped by operator — kiv node start to resume")));
  EXPECT_FALSE(daemon::daemon_alive());
}

TEST_F(Presence, FailedLaunchIsTheStartsError) {
  emit::Capture cap;
  testing::internal::CaptureStderr();
  auto r = daemon::autostart_daemon();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec /nonexistent/kiv: No such file or directory (os error 2)");
  const auto lines = cap.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one"),
      lines.end());
}

TEST_F(Presence, ExplicitStartLiftsTheMarkerAndFindsTheDaemon) {
  serve();
  ASSERT_TRUE(daemon_inhibit::mark_operator_stop());
  auto r = daemon::start_daemon_and_wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, daemon::StartOutcome::Kind::AlreadyRunning);
  EXPECT_FALSE(daemon_inhibit::operator_stop_marked());
}

TEST_F(Presence, StopWithoutADaemonIsNotRunning) {
  auto r = daemon::stop_daemon();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, daemon::StopOutcome::Kind::NotRunning);
}

TEST_F(Presence, StopEndsAServedSeedMap) {
  serve();
  auto r = daemon::stop_daemon();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kind, daemon::StopOutcome::Kind::Stopped);
  EXPECT_FALSE(daemon::daemon_alive());
}

TEST_F(Presence, FindDaemonTellsAnsweringFromAbsent) {
  EXPECT_EQ(daemon::find_daemon().kind, daemon::FoundDaemon::Kind::Absent);
  serve();
  EXPECT_EQ(daemon::find_daemon().kind, daemon::FoundDaemon::Kind::Answers);
}

// A process that holds the home's claim and never answers: a stop names it,
// and ends it only when asked to.
TEST_F(Presence, SilentClaimHolderFailsTheStopOrIsEnded) {
  Child holder(self_argv("PresenceChild.HoldsTheClaim"), {{"KIV_TEST_CHILD", "claim"}});
  ASSERT_EQ(holder.read_until("CLAIMED"), "");
  const auto pid = static_cast<proc::Pid>(holder.pid());

  const auto found = daemon::find_daemon(200ms);
  ASSERT_EQ(found.kind, daemon::FoundDaemon::Kind::Silent);
  EXPECT_EQ(found.pid, pid);
  EXPECT_EQ(found.created, proc::creation_time(pid));

  auto failed = daemon::stop_daemon(found, daemon::SilentDaemon::Fail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "daemon pid " + std::to_string(pid) +
                                       " holds this home but did not answer within 5s (stopped or wedged) — `kiv "
                                       "node stop --force` ends it");
  EXPECT_FALSE(proc::pid_gone(pid));

  // A process that reused the pid is not the one found: it is left alone.
  auto stale = found;
  stale.created += 1;
  auto spared = daemon::stop_daemon(stale, daemon::SilentDaemon::End);
  ASSERT_TRUE(spared);
  EXPECT_EQ(spared->kind, daemon::StopOutcome::Kind::NotRunning);
  EXPECT_FALSE(proc::pid_gone(pid));

  auto ended = daemon::stop_daemon(found, daemon::SilentDaemon::End);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->kind, daemon::StopOutcome::Kind::Ended);
  EXPECT_EQ(ended->pid, pid);
  EXPECT_EQ(ended->signal, "SIGTERM");
  EXPECT_TRUE(proc::pid_gone(pid));
  EXPECT_EQ(daemon::find_daemon().kind, daemon::FoundDaemon::Kind::Absent);
}

// Regression: an unusable socket folder only ran out the start window.
TEST_F(Presence, UnsafeSocketFolderFailsTheStartBeforeAnyLaunch) {
  const auto folder = rt_.path() / "kiv";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  for (bool automatic : {false, true}) {
    testing::internal::CaptureStderr();
    std::optional<daemon::Error> failure;
    if (automatic) {
      if (auto r = daemon::ensure_daemon(); !r) failure = r.error();
    } else if (auto r = daemon::start_daemon_and_wait(); !r) {
      failure = r.error();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "runtime directory " + folder.string() +
                                   ": has group or other permissions (mode 0777) — refused; it must be 0700");
    EXPECT_EQ(err.find("DAEMON_LAUNCH_VIA_"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kiv::test

// The detached launch ladder: its seams, the systemd-run command line and
// real launches through the fork rungs.
#include "daemon/lifecycle/launch.hpp"

#include <gtest/gtest.h>

#include "proto/emit.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using daemon::LaunchRung;

TEST(LaunchLadder, ForcedRungFillsEveryPlace) {
  struct Case {
    std::optional<std::string_view> forced;
    daemon::Ladder want;
  };
  const daemon::Ladder standard = {LaunchRung::Systemd, LaunchRung::DoubleFork, LaunchRung::Setsid, LaunchRung::Plain};
  const Case cases[] = {
      {std::nullopt, standard},
      {"systemd", daemon::Ladder{LaunchRung::Systemd, LaunchRung::Systemd, LaunchRung::Systemd, LaunchRung::Systemd}},
      {"doublefork",
       daemon::Ladder{LaunchRung::DoubleFork, LaunchRung::DoubleFork, LaunchRung::DoubleFork, LaunchRung::DoubleFork}},
      {"setsid", daemon::Ladder{LaunchRung::Setsid, LaunchRung::Setsid, LaunchRung::Setsid, LaunchRung::Setsid}},
      {"plain", daemon::Ladder{LaunchRung::Plain, LaunchRung::Plain, LaunchRung::Plain, LaunchRung::Plain}},
      {"SETSID", standard},
      {"double-fork", standard},
      {"", standard},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon::launch_ladder(c.forced), c.want) << c.forced.value_or("(unset)");
  EXPECT_EQ(daemon::rung_name(LaunchRung::DoubleFork), "DOUBLE_FORK");
  EXPECT_EQ(daemon::rung_name(LaunchRung::Systemd), "SYSTEMD");
}

TEST(LaunchLadder, SystemdUnitCarriesWhatTheDaemonNeeds) {
  auto args = daemon::systemd_run_args("kiv-daemon-launch-7", "/opt/kiv", daemon::kDaemonArgs,
                                       {"KIV_HOME=/h", "XDG_RUNTIME_DIR=/run/user/1", "HOME=/home/u",
                                        "KIV_X=a \"quoted\" value", "SECRET=no", "KIV_BARE", "PATH=/bin"});
  EXPECT_EQ(args,
            (std::vector<std::string>{
                "--user", "--quiet", "--collect", "--unit=kiv-daemon-launch-7", "--property=StandardInput=null",
                "--property=StandardOutput=null", "--property=StandardError=null", "--setenv=KIV_HOME=/h",
                "--setenv=XDG_RUNTIME_DIR=/run/user/1", "--setenv=HOME=/home/u", "--setenv=KIV_X=a \"quoted\" value",
                "--setenv=PATH=/bin", "--", "/opt/kiv", "daemon", "run", "--detached"}));
}

class LaunchRun : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv marker_{"KIV_LAUNCH_RUNG_MARKER", (dir_.path() / "rung").string()};
  std::filesystem::path ran_ = dir_.path() / "ran";
  std::vector<std::string> script_ = {"-c", "echo $$ > " + ran_.string()};
};

TEST_F(LaunchRun, ForcedRungLaunchesAndLeavesItsName) {
  for (const char* rung : {"doublefork", "setsid"}) {
    ScopedEnv forced("KIV_FORCE_LAUNCH_RUNG", rung);
    std::filesystem::remove(ran_);
    testing::internal::CaptureStderr();
    auto pid = daemon::choose_launch_rung("/bin/sh", script_);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pid) << pid.error().text();
    ASSERT_TRUE(wait_until([&] { return read_file(ran_).value_or("").ends_with("\n"); })) << rung;
    EXPECT_EQ(read_file(ran_), std::to_string(*pid) + "\n");
    const std::string name(daemon::rung_name(daemon::launch_ladder(rung)[0]));
    EXPECT_EQ(read_file(dir_.path() / "rung"), name);
    EXPECT_EQ(err, "DAEMON_LAUNCH_VIA_" + name + ": pid " + std::to_string(*pid) + "\n");
  }
}

TEST_F(LaunchRun, PlainRungSaysTheDaemonStaysInTheSession) {
  ScopedEnv forced("KIV_FORCE_LAUNCH_RUNG", "plain");
  emit::Capture cap;
  testing::internal::CaptureStderr();
  auto pid = daemon::choose_launch_rung("/bin/sh", script_);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(ran_); }));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "DETACH_IN_JOB: daemon launched IN the launching terminal's session (may be reaped if "
                             "the launching terminal/tab closes)"}));
  EXPECT_EQ(read_file(dir_.path() / "rung"), "PLAIN");
}

TEST_F(LaunchRun, EveryRungFailingReturnsTheLastFailure) {
  ScopedEnv forced("KIV_FORCE_LAUNCH_RUNG", "setsid");
  auto pid = daemon::choose_launch_rung("/nonexistent/kiv", daemon::kDaemonArgs);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().text(), "exec /nonexistent/kiv: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rung"));
}

TEST(Launch, LauncherDescriptionNamesThisProcess) {
  EXPECT_EQ(daemon::launcher_description(), "kiv_daemon_tests pid=" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace kiv::test

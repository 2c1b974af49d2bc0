// Service children: their teardown group, log, environment and tree kill.
#include "daemon/lifecycle/svcchild.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/proc.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::vector<proc::Pid> pids_in(const std::string& text) {
  std::vector<proc::Pid> pids;
  std::istringstream in(text);
  for (std::string w; in >> w;) pids.push_back(static_cast<proc::Pid>(std::stoul(w)));
  return pids;
}

TEST(ServiceChild, RunsInItsOwnGroupAndLogsItsOutput) {
  TempDir dir;
  const auto log = dir.path() / "svc.log";
  ::setenv("KIV_TEST_SVC_DROPPED", "x", 1);
  auto svc =
      daemon::spawn_service_in_job("/bin/sh", {"-c", "echo \"opt=$KIV_SERVICE_OPTION dropped=$KIV_TEST_SVC_DROPPED\""},
                                   {{"KIV_SERVICE_OPTION", "on"}}, {"KIV_TEST_SVC_DROPPED"}, log);
  ::unsetenv("KIV_TEST_SVC_DROPPED");
  ASSERT_TRUE(svc) << svc.error().text();
  EXPECT_TRUE(svc->has_job());
  auto code = svc->wait(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0);
  EXPECT_EQ(read_file(log), "opt=on dropped=\n");
}

TEST(ServiceChild, WaitWithNoTimeOnARunningChildSaysNothingYet) {
  auto svc = daemon::spawn_service_in_job("/bin/sleep", {"30"}, {}, {}, std::nullopt);
  ASSERT_TRUE(svc);
  auto code = svc->wait(0ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, std::nullopt);
  svc->kill();
  auto ended = svc->wait(20s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, 128 + 9);
}

TEST(ServiceChild, KillTakesTheWholeTreeIncludingEscapees) {
  TempDir dir;
  const auto log = dir.path() / "svc.log";
  // One grandchild stays in the group; another leaves it with setsid.
  auto svc = daemon::spawn_service_in_job("/bin/sh", {"-c", "sleep 30 & echo $!; setsid sleep 30 & echo $!; wait"}, {},
                                          {}, log);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(wait_until([&] { return pids_in(read_file(log).value_or("")).size() == 2; }));
  auto grandchildren = pids_in(*read_file(log));
  EXPECT_EQ(daemon::kill_service_tree(*svc), std::nullopt);
  auto ended = svc->wait(20s);
  ASSERT_TRUE(ended && *ended);
  for (proc::Pid p : grandchildren) EXPECT_TRUE(wait_until([&] { return proc::pid_gone(p); })) << p;
}

TEST(ServiceChild, ProgramThatCannotStartIsNeverLeftRunning) {
  auto svc = daemon::spawn_service_in_job("/nonexistent/svc", {}, {}, {}, std::nullopt);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().text(),
            "could not resume the suspended child: exec /nonexistent/svc: No such file or directory (os error 2)");
}

TEST(ServiceChild, LogThatCannotBeOpenedIsTheError) {
  auto svc = daemon::spawn_service_in_job("/bin/true", {}, {}, {}, std::filesystem::path("/nonexistent/dir/log"));
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().text(), "open /nonexistent/dir/log: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv::test

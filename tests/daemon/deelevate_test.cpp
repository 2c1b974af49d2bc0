// De-elevation and the reap job. The user switch needs root; the tests that
// need it say so and are skipped otherwise.
#include "daemon/deelevate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "proto/emit.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

TEST(Deelevate, PassthroughCarriesTheHomeAndRuntimeDirWhenSet) {
  {
    ScopedEnv home("KIV_HOME", "/some/home");
    ScopedEnv rt("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(deelevate::passthrough_env(), (std::vector<std::pair<std::string, std::string>>{
                                                {"KIV_HOME", "/some/home"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}));
  }
  ScopedEnv home("KIV_HOME", "");
  ScopedEnv rt("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_TRUE(deelevate::passthrough_env().empty());
}

TEST(Deelevate, NothingToDropWithoutAnInvokingUser) {
  ScopedEnv sudo_uid("SUDO_UID", std::nullopt);
  ScopedEnv pkexec_uid("PKEXEC_UID", std::nullopt);
  EXPECT_FALSE(deelevate::would_deelevate());
  auto r = deelevate::respawn_unelevated("/bin/true", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(Deelevate, RootOnAUsersBehalfWouldDrop) {
  if (!deelevate::is_elevated()) GTEST_SKIP() << "needs root";
  ScopedEnv sudo_uid("SUDO_UID", "65534");
  ScopedEnv sudo_gid("SUDO_GID", "65534");
  EXPECT_TRUE(deelevate::would_deelevate());
  ScopedEnv root_uid("SUDO_UID", "0");
  EXPECT_FALSE(deelevate::would_deelevate());
}

TEST(Deelevate, RespawnRunsAsTheUserWithAFreshEnvironment) {
  if (!deelevate::is_elevated()) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  ScopedEnv sudo_uid("SUDO_UID", "65534");
  ScopedEnv sudo_gid("SUDO_GID", "65534");
  ScopedEnv home("KIV_HOME", "/elsewhere/home");
  ScopedEnv stray("KIV_TEST_STRAY_VARIABLE", "leaks");
  const auto out = dir.path() / "out";
  auto pid = deelevate::respawn_unelevated(
      "/bin/sh", {"-c", "{ id -u; env; } > " + out.string() + ".part && mv " + out.string() + ".part " + out.string()});
  ASSERT_TRUE(pid) << pid.error().text();
  ASSERT_TRUE(*pid);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out); }));
  const std::string text = *read_file(out);
  EXPECT_TRUE(text.starts_with("65534\n")) << text;
  EXPECT_NE(text.find("KIV_HOME=/elsewhere/home\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("KIV_TEST_STRAY_VARIABLE"), std::string::npos) << text;
}

TEST(ReapJob, TerminateKillsTheEnrolledTree) {
  auto job = deelevate::ReapJob::create();
  ASSERT_TRUE(job->active());
  TempDir dir;
  const auto pids = dir.path() / "pids";
  auto brain = process::start(process::Command{.program = "/bin/sh",
                                               .args = {"-c", "sleep 30 & echo $! > " + pids.string() + "; wait"},
                                               .detach = process::Detach::NewGroup});
  ASSERT_TRUE(brain);
  job->assign(static_cast<proc::Pid>(brain->pid()));
  ASSERT_TRUE(wait_until([&] { return read_file(pids).value_or("").ends_with("\n"); }));
  const auto grandchild = static_cast<proc::Pid>(std::stoul(*read_file(pids)));
  emit::Capture cap;
  job->terminate();
  EXPECT_EQ(cap.text(), "");
  auto st = brain->wait_for(20s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGKILL);
  EXPECT_TRUE(proc::pid_gone(grandchild));
}

TEST(ReapJob, AProcessThatAlreadyEndedIsNotEnrolled) {
  auto job = deelevate::ReapJob::create();
  auto done = process::start(process::Command{.program = "/bin/true"});
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->wait_for(20s));
  emit::Capture cap;
  job->assign(static_cast<proc::Pid>(done->pid()));
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"REAP_JOB_ASSIGN_FAIL: brain not enrolled; its subtree may orphan on stop"}));
  job->terminate();  // nothing enrolled: nothing to do
}

}  // namespace
}  // namespace kiv::test

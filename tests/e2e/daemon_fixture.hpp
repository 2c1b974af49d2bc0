// A daemon of the test's own: a temporary home and runtime directory, the
// real kiv binary started with `kiv node start`, and a tear-down that stops
// it and waits until its process is gone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/lifecycle/presence.hpp"
#include "platform/proc.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {

class DaemonFixture : public ::testing::Test {
 protected:
  DaemonFixture()
      : home_("KIV_HOME", (tmp_.path() / "home").string()),
        runtime_("XDG_RUNTIME_DIR", (tmp_.path() / "rt").string()),
        rung_("KIV_FORCE_LAUNCH_RUNG", "doublefork"),
        exe_("KIV_TEST_DAEMON_EXE", kiv_bin()) {
    std::filesystem::create_directories(tmp_.path() / "rt");
  }

  void TearDown() override { stop_daemon(); }

  // `kiv node start`; remembers the daemon's pid.
  void start() {
    auto r = run_kiv({"node", "start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto pid_text = read_file(tmp_.path() / "home" / "daemon.pid");
    ASSERT_TRUE(pid_text);
    pid_ = static_cast<proc::Pid>(std::stoul(*pid_text));
  }

  // Stops a daemon still running and waits until its process is gone.
  void stop_daemon() {
    if (daemon::daemon_alive()) run_kiv({"node", "stop", "--force"});
    if (pid_) {
      EXPECT_TRUE(wait_until([&] { return proc::pid_gone(*pid_); })) << "daemon " << *pid_ << " still runs";
      if (!proc::pid_gone(*pid_)) proc::kill_tree(*pid_);
    }
  }

  std::string log() const { return read_file(tmp_.path() / "home" / "logs" / "daemon.stderr.log").value_or(""); }

  TempDir tmp_;
  ScopedEnv home_, runtime_, rung_, exe_;
  std::optional<proc::Pid> pid_;
};

}  // namespace kiv::test

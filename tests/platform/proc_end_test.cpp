// Ending a process by its identity, with a grace between SIGTERM and SIGKILL,
// and finding the processes that hold a lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/fileio.hpp"
#include "platform/flock.hpp"
#include "platform/proc.hpp"
#include "platform/test_child.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using proc::Pid;


TEST(EndProcess, StoppedProcessEndsOnSigterm) {
  Child c({"/bin/sleep", "30"}, {});
  const auto created = proc::creation_time(upid(c.pid()));
  ASSERT_TRUE(created);
  ASSERT_EQ(::kill(c.pid(), SIGSTOP), 0);
  ASSERT_TRUE(wait_until([&] { return state_of(c.pid()) == 'T'; }));
  EXPECT_EQ(proc::end_process(upid(c.pid()), *created, 5s), proc::Ended::Terminated);
  EXPECT_TRUE(proc::pid_gone(upid(c.pid())));
}

TEST(EndProcess, ProcessThatIgnoresSigtermIsKilledAfterTheGrace) {
  // An ignored disposition survives exec: sleep ignores SIGTERM.
  Child c({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, {});
  ASSERT_EQ(c.read_line(), "ready");
  ASSERT_TRUE(wait_until([&] {
    auto cmd = proc::process_command_line(upid(c.pid()));
    return cmd && cmd->starts_with("sleep");
  }));
  const auto created = proc::creation_time(upid(c.pid()));
  ASSERT_TRUE(created);
  EXPECT_EQ(proc::end_process(upid(c.pid()), *created, 200ms), proc::Ended::Killed);
  EXPECT_TRUE(proc::pid_gone(upid(c.pid())));
}

TEST(EndProcess, AnotherCreationUnderThePidIsNeverSignalled) {
  Child c({"/bin/sleep", "30"}, {});
  const auto created = proc::creation_time(upid(c.pid()));
  ASSERT_TRUE(created);
  EXPECT_EQ(proc::end_process(upid(c.pid()), *created + 1, 200ms), proc::Ended::Gone);
  EXPECT_FALSE(proc::pid_gone(upid(c.pid())));
  EXPECT_EQ(proc::end_process(0, 0, 200ms), proc::Ended::Gone);
}

TEST(EndProcess, EndedProcessIsGone) {
  std::uint64_t created = 0;
  Pid pid = 0;
  {
    Child c({"/bin/sleep", "30"}, {});
    pid = upid(c.pid());
    created = proc::creation_time(pid).value_or(0);
  }  // killed and reaped
  EXPECT_EQ(proc::end_process(pid, created, 200ms), proc::Ended::Gone);
}

TEST(FlockHolders, NameTheProcessesHoldingTheFile) {
  TempDir d;
  const auto path = d.path() / "x.lock";
  EXPECT_TRUE(proc::flock_holders(path).empty());  // no such file
  {
    auto own = flock::lock_path(path);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(proc::flock_holders(path), std::vector<Pid>{upid(::getpid())});
  }
  EXPECT_TRUE(proc::flock_holders(path).empty());  // released, the file stays

  Child holder(self_argv("FlockChild.Hold"), {{"KIV_TEST_CHILD", "hold"}, {"KIV_TEST_LOCK", path.string()}});
  ASSERT_EQ(holder.read_until("LOCKED"), "");
  EXPECT_EQ(proc::flock_holders(path), std::vector<Pid>{upid(holder.pid())});
  // A file nobody locks has no holder.
  write_file(d.path() / "y.lock", "");
  EXPECT_TRUE(proc::flock_holders(d.path() / "y.lock").empty());
}

}  // namespace
}  // namespace kiv::test

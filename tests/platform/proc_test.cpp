// Process liveness, identity, ancestry, descendants and tree kill on real
// child processes.
#include "platform/proc.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/fileio.hpp"
#include "platform/test_child.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using proc::Pid;


std::uint64_t boottime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

TEST(Proc, PidZeroIsNeverAProcess) {
  EXPECT_TRUE(proc::pid_gone(0));
  EXPECT_FALSE(proc::can_open(0));
  EXPECT_EQ(proc::in_snapshot(0), proc::Presence::Absent);
  EXPECT_EQ(proc::creation_time(0), std::nullopt);
  EXPECT_EQ(proc::process_command_line(0), std::nullopt);
  EXPECT_EQ(proc::query_image_name(0), std::nullopt);
  EXPECT_TRUE(proc::descendant_pids(0).empty());
  EXPECT_EQ(proc::parent_of(0), std::nullopt);
  proc::kill_tree(0);  // must not signal anything (kill(0) would hit our group)
  proc::terminate_pid(0);
}

TEST(Proc, StartedChildIsAliveWithAStableCreationTime) {
  Child c({"/bin/sleep", "30"}, {});
  Pid pid = upid(c.pid());
  EXPECT_TRUE(proc::can_open(pid));
  EXPECT_FALSE(proc::pid_gone(pid));
  EXPECT_EQ(proc::in_snapshot(pid), proc::Presence::Present);
  auto id = proc::process_identity(pid);
  ASSERT_EQ(id.kind, proc::Identity::Kind::Alive);
  EXPECT_EQ(proc::process_identity(pid), id);
  EXPECT_EQ(proc::creation_time(pid), id.created);
  EXPECT_EQ(proc::parent_of(pid), upid(getpid()));
  auto snap = proc::process_snapshot();
  EXPECT_NE(std::find(snap.begin(), snap.end(), std::pair<Pid, Pid>{pid, upid(getpid())}), snap.end());
}

TEST(Proc, KilledAndReapedChildIsGone) {
  Child c({"/bin/sleep", "30"}, {});
  Pid pid = upid(c.pid());
  ASSERT_TRUE(proc::can_open(pid));
  proc::terminate_pid(pid);
  c.reap();
  EXPECT_TRUE(proc::pid_gone(pid));
  EXPECT_FALSE(proc::can_open(pid));
  EXPECT_EQ(proc::process_identity(pid), proc::Identity::gone());
  EXPECT_EQ(proc::creation_time(pid), std::nullopt);
}

TEST(Proc, ZombieIsGone) {
  Child c({"/bin/sleep", "30"}, {});
  ASSERT_EQ(::kill(c.pid(), SIGKILL), 0);
  // Not reaped yet: the kernel keeps it as a zombie.
  ASSERT_TRUE(wait_until([&] { return state_of(c.pid()) == 'Z'; }));
  Pid pid = upid(c.pid());
  EXPECT_TRUE(proc::pid_gone(pid));
  EXPECT_FALSE(proc::can_open(pid));
  EXPECT_EQ(proc::process_identity(pid), proc::Identity::gone());
  auto snap = proc::process_snapshot();
  EXPECT_TRUE(std::none_of(snap.begin(), snap.end(), [&](auto p) { return p.first == pid; }));
  auto desc = proc::descendant_pids(upid(getpid()));
  EXPECT_EQ(std::find(desc.begin(), desc.end(), pid), desc.end());
}

// A process whose main thread has ended while another thread runs on still
// holds its descriptors: it is not gone until that thread ends too.
TEST(Proc, ZombieMainThreadWithALiveThreadIsNotGone) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    pthread_t t;
    auto wait_gate = [](void* fd) -> void* {
      char b;
      while (::read(*static_cast<int*>(fd), &b, 1) > 0) {
      }
      ::_exit(0);
    };
    if (::pthread_create(&t, nullptr, wait_gate, &gate[0]) != 0) ::_exit(1);
    ::syscall(SYS_exit, 0);  // ends this thread only
  }
  ::close(gate[0]);
  ASSERT_TRUE(wait_until([&] { return state_of(pid) == 'Z'; }));
  EXPECT_FALSE(proc::pid_gone(upid(pid)));
  ::close(gate[1]);  // the other thread ends the process
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(upid(pid)); }));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// Forces the kernel to hand a dead child's pid to a new process (root only,
// through ns_last_pid), then checks that the old record does not match it.
TEST(Proc, ReusedPidDoesNotMatchTheOldRecord) {
  Pid old_pid = 0;
  std::uint64_t old_created = 0;
  {
    Child a({"/bin/sleep", "30"}, {});
    old_pid = upid(a.pid());
    auto t = proc::creation_time(old_pid);
    ASSERT_TRUE(t);
    old_created = *t;
    proc::terminate_pid(old_pid);
    a.reap();
  }
  // Start ticks count in 1/100 s: let at least two pass.
  auto start = boottime_ms();
  ASSERT_TRUE(wait_until([&] { return boottime_ms() >= start + 25; }));
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) GTEST_SKIP() << "cannot steer pid allocation here";
      last << (old_pid - 1);
    }
    Child b({"/bin/sleep", "30"}, {});
    if (upid(b.pid()) != old_pid) continue;  // another process took it first
    auto now = proc::process_identity(old_pid);
    ASSERT_EQ(now.kind, proc::Identity::Kind::Alive);
    EXPECT_NE(now.created, old_created);
    return;
  }
  GTEST_SKIP() << "pid was never reused";
}

TEST(Proc, AncestorChainStopsAtFortyAtZeroAndAtACycle) {
  auto long_chain = proc::ancestor_chain(1000, [](Pid p) { return std::optional<Pid>(p + 1); });
  ASSERT_EQ(long_chain.size(), proc::kMaxAncestors);
  EXPECT_EQ(long_chain.front(), 1000u);
  EXPECT_EQ(long_chain.back(), 1039u);

  auto to_zero = proc::ancestor_chain(3, [](Pid p) { return std::optional<Pid>(p - 1); });
  EXPECT_EQ(to_zero, (std::vector<Pid>{3, 2, 1}));

  auto cycle = proc::ancestor_chain(5, [](Pid p) { return std::optional<Pid>(p == 7 ? 5 : p + 1); });
  EXPECT_EQ(cycle, (std::vector<Pid>{5, 6, 7}));

  auto ends = proc::ancestor_chain(5, [](Pid) { return std::optional<Pid>(); });
  EXPECT_EQ(ends, (std::vector<Pid>{5}));
  EXPECT_TRUE(proc::ancestor_chain(std::nullopt, [](Pid) { return std::optional<Pid>(1); }).empty());
}

TEST(Proc, AncestorsOfThisProcessStartWithItsParent) {
  auto chain = proc::ancestor_pids();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), upid(getppid()));
  EXPECT_EQ(proc::parent_pid(), upid(getppid()));
}

TEST(Proc, AncestorsCarryTheirLivenessFromTheSameWalk) {
  const auto walked = proc::ancestors();
  ASSERT_FALSE(walked.empty());
  std::vector<Pid> pids;
  for (const auto& a : walked) {
    pids.push_back(a.pid);
    EXPECT_TRUE(a.live) << a.pid;  // every ancestor of a running process runs
  }
  EXPECT_EQ(pids, proc::ancestor_pids());
}

TEST(Proc, DescendantsAreBreadthFirst) {
  // 1 has children 2 and 3; 2 has 4; 3 has 5; 9 is unrelated.
  proc::Snapshot snap{{4, 2}, {2, 1}, {9, 8}, {5, 3}, {3, 1}, {1, 0}};
  EXPECT_EQ(proc::descendants_in(snap, 1), (std::vector<Pid>{2, 3, 4, 5}));
  EXPECT_TRUE(proc::descendants_in(snap, 4).empty());
  EXPECT_TRUE(proc::descendants_in(snap, 0).empty());
}

TEST(Proc, KillTreeEndsChildrenAndGrandchildren) {
  // The shell has two children, one of which has a child of its own.
  Child root({"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 30 & wait' & /bin/sleep 30 & wait"}, {});
  Pid pid = upid(root.pid());
  std::vector<Pid> desc;
  ASSERT_TRUE(wait_until([&] {
    desc = proc::descendant_pids(pid);
    return desc.size() == 3 && std::all_of(desc.begin(), desc.end(), [](Pid d) {
             auto img = proc::query_image_name(d);
             return img && (img->ends_with("/sleep") || img->ends_with("/dash") || img->ends_with("/bash"));
           });
  }));
  // Breadth first: the grandchild comes last and is a child of a child.
  EXPECT_EQ(proc::parent_of(desc[0]), pid);
  EXPECT_EQ(proc::parent_of(desc[1]), pid);
  EXPECT_NE(proc::parent_of(desc[2]), pid);

  proc::kill_tree(pid);
  root.reap();
  EXPECT_TRUE(proc::pid_gone(pid));
  for (Pid d : desc) EXPECT_TRUE(wait_until([&] { return proc::pid_gone(d); })) << d;
}

TEST(Proc, ImagePathAndCommandLine) {
  Child c({"/bin/sh", "-c", "/bin/sleep 30; :", "a b", "q\"x", ""}, {});
  Pid pid = upid(c.pid());
  std::optional<std::string> line;
  ASSERT_TRUE(wait_until([&] {
    line = proc::process_command_line(pid);
    return line && line->starts_with("/bin/sh");
  }));
  EXPECT_EQ(*line, R"(/bin/sh -c "/bin/sleep 30; :" "a b" "q\"x" "")");
  auto img = proc::process_image_path(pid);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, std::filesystem::canonical("/bin/sh"));
}

TEST(Proc, BootTimeIsInThePast) {
  auto boot = proc::boot_epoch_ms();
  ASSERT_TRUE(boot);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  auto now_ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000;
  EXPECT_GT(*boot, 0u);
  EXPECT_LE(*boot, now_ms + 1000);
  EXPECT_GE(*boot + boottime_ms(), now_ms - 1000);
}

}  // namespace
}  // namespace kiv::test

// Process creation on real children: exit status, exec failures, the
// environment, standard descriptors, start gates, detaching, the
// parent-death signal and the user switch.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/proc.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

process::Command sh(const std::string& script) {
  return process::Command{.program = "/bin/sh", .args = {"-c", script}};
}

process::Output capture(process::Command cmd) {
  auto r = process::run_capture(std::move(cmd), 20s);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : process::Output{};
}

TEST(Process, ExitCodeAndSignalAreReported) {
  struct Case {
    std::string script;
    process::ExitStatus want;
  };
  for (const Case& c : {Case{"exit 0", {0, 0}}, Case{"exit 3", {3, 0}}, Case{"kill -TERM $$", {0, SIGTERM}}}) {
    auto child = process::start(sh(c.script));
    ASSERT_TRUE(child) << child.error().text();
    auto st = child->wait_for(20s);
    ASSERT_TRUE(st && *st) << c.script;
    EXPECT_EQ((*st)->code, c.want.code) << c.script;
    EXPECT_EQ((*st)->signal, c.want.signal) << c.script;
  }
  EXPECT_EQ((process::ExitStatus{0, 9}).shell_code(), 137);
  EXPECT_EQ((process::ExitStatus{0, 9}).text(), "signal 9");
  EXPECT_EQ((process::ExitStatus{2, 0}).text(), "exit code 2");
}

TEST(Process, MissingProgramIsAnErrorValue) {
  auto child = process::start(process::Command{.program = "/nonexistent/kiv-prog"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "exec /nonexistent/kiv-prog: No such file or directory (os error 2)");
}

TEST(Process, EnvironmentIsBuiltAsAsked) {
  process::Command cmd{.program = "/usr/bin/env"};
  cmd.base_env = std::vector<std::string>{"A=1", "B=2", "C=3"};
  cmd.env_remove = {"B"};
  cmd.env_add = {{"C", "three"}, {"D", "4"}};
  EXPECT_EQ(capture(cmd).out, "A=1\nC=three\nD=4\n");

  ::setenv("KIV_TEST_SPAWN_INHERITED", "yes", 1);
  auto inherited = capture(process::Command{.program = "/usr/bin/env"}).out;
  ::unsetenv("KIV_TEST_SPAWN_INHERITED");
  EXPECT_NE(inherited.find("KIV_TEST_SPAWN_INHERITED=yes\n"), std::string::npos);
}

TEST(Process, EnvironmentNamesFoldWhenAsked) {
  process::Command cmd{.program = "/usr/bin/env"};
  cmd.base_env = std::vector<std::string>{"PATH=/bin", "Keep=1", "mixed=2"};
  cmd.env_remove = {"path"};
  cmd.env_add = {{"MIXED", "3"}};
  EXPECT_EQ(capture(cmd).out, "PATH=/bin\nKeep=1\nmixed=2\nMIXED=3\n");
  cmd.fold_env_names = true;
  EXPECT_EQ(capture(cmd).out, "Keep=1\nMIXED=3\n");
  EXPECT_TRUE(process::same_env_name("Path", "PATH", true));
  EXPECT_FALSE(process::same_env_name("Path", "PATH", false));
  EXPECT_FALSE(process::same_env_name("PATH", "PATHS", true));
}

// Regression: a name added twice reached the child twice.
TEST(Process, LaterAdditionOfANameWins) {
  process::Command cmd{.program = "/usr/bin/env"};
  cmd.base_env = std::vector<std::string>{"A=1", "B=2"};
  cmd.env_add = {{"A", "first"}, {"C", "one"}, {"A", "second"}, {"C", "two"}};
  EXPECT_EQ(capture(cmd).out, "A=second\nB=2\nC=two\n");
  cmd.fold_env_names = true;
  cmd.env_add = {{"c", "one"}, {"C", "two"}};
  EXPECT_EQ(capture(cmd).out, "A=1\nB=2\nC=two\n");
}

TEST(Process, MalformedTextIsRefusedBeforeTheFork) {
  struct Case {
    process::Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {process::Command{.program = ""}, "start : the program is empty"},
      {process::Command{.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
       "start /bin/echo: an argument contains a NUL byte"},
      {process::Command{.program = "/bin/echo", .cwd = std::string("/\0x", 3)},
       "start /bin/echo: the working directory contains a NUL byte"},
      {process::Command{.program = "/bin/echo", .base_env = std::vector<std::string>{std::string("A=\0", 3)}},
       "start /bin/echo: an environment entry contains a NUL byte"},
      {process::Command{.program = "/bin/echo", .env_add = {{"A=B", "v"}}},
       "start /bin/echo: invalid environment variable name \"A=B\""},
  };
  for (const auto& c : cases) {
    auto r = process::start(c.cmd);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Process, WorkingDirectoryAndPathSearch) {
  TempDir tmp;
  auto cmd = process::Command{.program = "pwd", .search_path = true, .args = {"-P"}, .cwd = tmp.path()};
  EXPECT_EQ(capture(cmd).out, std::filesystem::canonical(tmp.path()).string() + "\n");
  // argv[0] stays the name that was looked up.
  EXPECT_EQ(capture(process::Command{.program = "sh", .search_path = true, .args = {"-c", "echo $0"}}).out, "sh\n");

  auto missing = process::start(process::Command{.program = "kiv-no-such-program-here", .search_path = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec kiv-no-such-program-here: No such file or directory (os error 2)");
  auto no_dir = process::start(process::Command{.program = "/bin/true", .cwd = tmp.path() / "absent"});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "enter the working directory of /bin/true: No such file or directory (os error 2)");
}

TEST(Process, CaptureFeedsInputConcurrently) {
  std::string input;
  while (input.size() < 1024 * 1024) input += "0123456789abcdef\n";
  auto copied = process::run_capture(process::Command{.program = "/bin/cat"}, 20s, input);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_TRUE(copied->out == input);
  // A child that reads nothing ends the writing quietly (no SIGPIPE here).
  auto ignored = process::run_capture(process::Command{.program = "/bin/true"}, 20s, input);
  ASSERT_TRUE(ignored) << ignored.error().text();
  EXPECT_TRUE(ignored->status.success());
  auto empty = process::run_capture(process::Command{.program = "/bin/cat"}, 20s, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
}

TEST(Process, CaptureTimeOutKillsTheWholeGroup) {
  TempDir tmp;
  const auto pid_file = tmp.path() / "pids";
  auto cmd = sh("sleep 30 & echo $$ $! > " + pid_file.string() + "; wait");
  cmd.detach = process::Detach::NewGroup;
  auto r = process::run_capture(cmd, 1000ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ETIMEDOUT)) << r.error().text();
  auto text = read_file(pid_file);
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  proc::Pid shell = 0, background = 0;
  in >> shell >> background;
  ASSERT_NE(background, 0u);
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(shell) && proc::pid_gone(background); }));
}

TEST(Process, CaptureStopsWaitingForOutputHeldByADescendant) {
  TempDir tmp;
  const auto pid_file = tmp.path() / "pid";
  auto r = process::run_capture(sh("sleep 30 & echo $! > " + pid_file.string() + "; echo done"), 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
  const auto pid = static_cast<pid_t>(std::stoi(read_file(pid_file).value_or("0")));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST(Process, CaptureSeparatesOutputAndError) {
  auto out = capture(sh("echo out; echo err >&2; exit 4"));
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.status.code, 4);
}

TEST(Process, CaptureGivesUpAtItsBound) {
  auto started = std::chrono::steady_clock::now();
  auto r = process::run_capture(process::Command{.program = "/bin/sleep", .args = {"30"}}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ETIMEDOUT)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Process, ChildInheritsOnlyItsStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto out = capture(process::Command{.program = "/bin/ls", .args = {"-1", "/proc/self/fd"}});
  ::close(leaked);
  // ls itself holds one more descriptor for the directory it reads.
  EXPECT_EQ(out.out, "0\n1\n2\n3\n");
  auto in = capture(sh("readlink /proc/$$/fd/0"));
  EXPECT_EQ(in.out, "/dev/null\n");
}

TEST(Process, IgnoredSignalsAreResetInTheChild) {
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto out = capture(process::Command{.program = "/bin/grep", .args = {"^SigIgn", "/proc/self/status"}});
  ::signal(SIGPIPE, old);
  EXPECT_EQ(out.out, "SigIgn:\t0000000000000000\n");
}

TEST(Process, GatedChildRunsOnlyAfterRelease) {
  TempDir tmp;
  const auto marker = tmp.path() / "ran";
  auto cmd = sh("echo yes > " + marker.string());
  cmd.gated = true;
  auto child = process::start(cmd);
  ASSERT_TRUE(child) << child.error().text();
  auto still = child->wait_for(100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(child->release());
  auto st = child->wait_for(20s);
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->success());
  EXPECT_EQ(read_file(marker), "yes\n");
}

TEST(Process, GatedChildDroppedBeforeReleaseNeverRuns) {
  TempDir tmp;
  const auto marker = tmp.path() / "ran";
  auto cmd = sh("echo yes > " + marker.string());
  cmd.gated = true;
  pid_t pid = 0;
  {
    auto child = process::start(cmd);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 127);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, GatedExecFailureIsReportedByRelease) {
  process::Command cmd{.program = "/nonexistent/kiv-prog", .gated = true};
  auto child = process::start(cmd);
  ASSERT_TRUE(child);
  auto r = child->release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ENOENT));
}

TEST(Process, NewGroupAndNewSessionAreLedByTheChild) {
  auto group = process::Command{.program = "/bin/sleep", .args = {"30"}, .detach = process::Detach::NewGroup};
  auto g = process::start(group);
  ASSERT_TRUE(g);
  EXPECT_EQ(::getpgid(g->pid()), g->pid());
  EXPECT_EQ(::getsid(g->pid()), ::getsid(0));

  auto session = process::Command{.program = "/bin/sleep", .args = {"30"}, .detach = process::Detach::NewSession};
  auto s = process::start(session);
  ASSERT_TRUE(s);
  EXPECT_EQ(::getsid(s->pid()), s->pid());
  for (auto* c : {&*g, &*s}) {
    ASSERT_TRUE(c->signal(SIGKILL));
    auto st = c->wait_for(20s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->signal, SIGKILL);
    EXPECT_FALSE(c->signal(SIGKILL));  // reaped: nothing to signal any more
  }
}

TEST(Process, DoubleForkedChildIsNotOurs) {
  auto cmd = process::Command{.program = "/bin/sleep", .args = {"30"}, .detach = process::Detach::DoubleFork};
  auto child = process::start(cmd);
  ASSERT_TRUE(child) << child.error().text();
  const pid_t pid = child->pid();
  EXPECT_FALSE(child->ours());
  EXPECT_NE(proc::parent_of(static_cast<proc::Pid>(pid)), static_cast<proc::Pid>(::getpid()));
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_FALSE(child->wait_for(10ms));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(static_cast<proc::Pid>(pid)); }));
}

TEST(Process, DoubleForkReportsExecFailure) {
  auto r = process::start(process::Command{.program = "/nonexistent/kiv-prog", .detach = process::Detach::DoubleFork});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ENOENT));
}

TEST(Process, DieWithCreatorEndsTheChildWhenItsThreadEnds) {
  std::optional<process::Child> child;
  std::thread([&] {
    auto c = process::start(process::Command{.program = "/bin/sleep", .args = {"30"}, .die_with_creator = true});
    ASSERT_TRUE(c);
    child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  auto st = child->wait_for(20s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGKILL);
}

TEST(Process, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto cmd = process::Command{.program = "/usr/bin/id", .user = process::user_of(65534, 65534)};
  auto out = capture(cmd);
  EXPECT_EQ(out.out.substr(0, out.out.find(' ')), "uid=65534(nobody)");
}

TEST(Process, FindsProgramsOnThePath) {
  EXPECT_EQ(process::find_on_path("sh").value_or("").filename(), "sh");
  EXPECT_EQ(process::find_on_path("kiv-no-such-program-here"), std::nullopt);
  EXPECT_EQ(process::find_on_path("bin/sh"), std::nullopt);
  auto exe = process::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "kiv_platform_tests");
}

TEST(Process, SoftDescriptorLimitIsRaisedToTheHardLimitButNotForChildren) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256) GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max << " is too low to lower";
  const rlimit lowered{saved.rlim_max - 1, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = process::raise_descriptor_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  // At the hard limit already: nothing to do, the same answer.
  auto again = process::raise_descriptor_limit();
  // A child starts with the limit of before, not the raised one.
  auto child = capture(sh("ulimit -Sn"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(child.out, std::to_string(saved.rlim_max - 1) + "\n");
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised->soft, saved.rlim_max);
  EXPECT_EQ(raised->hard, saved.rlim_max);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->soft, saved.rlim_max);
}

constexpr rlim_t kStackBefore = 8 * 1024 * 1024;
constexpr rlim_t kStackRaised = 16 * 1024 * 1024;

// Recurses `depth` times on a frame of about 1 KiB each, every frame written.
[[gnu::noinline]] int use_stack(int depth) {
  volatile char frame[1024];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  if (depth == 0) return frame[0];
  return use_stack(depth - 1) + frame[sizeof frame - 1];
}

// Runs `body` in a child of the test, whose main thread, limits and noted
// limits are its own: passes when the body returns the empty text, else fails
// with that text.
void in_own_process(const std::function<std::string()>& body) {
  EXPECT_EXIT(
      {
        const std::string failure = body();
        std::fputs(failure.c_str(), stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

std::string stack_limit_text() {
  rlimit now{};
  ::getrlimit(RLIMIT_STACK, &now);
  return std::to_string(now.rlim_cur) + "/" + std::to_string(now.rlim_max);
}

TEST(Process, StackLimitIsRaisedForTheMainThreadButNotForChildren) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kStackRaised)
    GTEST_SKIP() << "hard stack limit " << saved.rlim_max << " is below 16 MiB";
  in_own_process([&]() -> std::string {
    const rlimit lowered{kStackBefore, saved.rlim_max};
    if (::setrlimit(RLIMIT_STACK, &lowered) != 0) return "could not lower the stack limit";
    auto raised = process::raise_stack_limit(kStackRaised);
    if (!raised) return raised.error().text();
    if (*raised != kStackRaised) return "raised to " + std::to_string(*raised);
    // Deeper than the limit of before: the main thread's stack grows to the new one.
    if (use_stack(11 * 1024) != 11 * 1024 + 1) return "recursion";
    const std::string want = std::to_string(kStackBefore / 1024) + "\n";
    if (auto child = capture(sh("ulimit -Ss")); child.out != want) return "child's soft limit " + child.out;
    return "";
  });
}

TEST(Process, StackLimitIsKeptWhenHighEnoughAndRefusedAboveTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2 * kStackRaised)
    GTEST_SKIP() << "hard stack limit " << saved.rlim_max << " is below 32 MiB";
  in_own_process([&]() -> std::string {
    const rlimit high{2 * kStackRaised, saved.rlim_max};
    if (::setrlimit(RLIMIT_STACK, &high) != 0) return "could not set the stack limit";
    auto kept = process::raise_stack_limit(kStackRaised);
    if (!kept || *kept != 2 * kStackRaised) return "kept: " + (kept ? std::to_string(*kept) : kept.error().text());
    if (auto child = capture(sh("ulimit -Ss")); child.out != "32768\n") return "child's soft limit " + child.out;

    const rlimit capped{kStackBefore, kStackBefore};
    if (::setrlimit(RLIMIT_STACK, &capped) != 0) return "could not lower the hard stack limit";
    auto refused = process::raise_stack_limit(kStackRaised);
    if (refused) return "raised above the hard limit";
    if (refused.error().text() != "raise the stack limit from 8388608 to 16777216 bytes: the hard limit is 8388608")
      return refused.error().text();
    if (stack_limit_text() != "8388608/8388608") return "limits changed: " + stack_limit_text();
    return "";
  });
}

}  // namespace
}  // namespace kiv::test

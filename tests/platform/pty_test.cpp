// The pseudo-console surface on real children: output and exit codes, input,
// resizing, killing the whole tree, spawn failures, the writer's limits and
// the bounded input queue.
#include "platform/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "platform/proc.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Drains a surface's output on a thread of its own and keeps all of it.
class Drain {
 public:
  explicit Drain(pty::PtySurface& surface) {
    auto source = pty::take_reader(surface);
    if (!source) throw std::runtime_error(source.error().text());
    thread_ = spawn("test-drain", [this, src = std::move(*source)](std::stop_token stop) mutable {
      char buf[4096];
      while (true) {
        auto n = src.read(buf, stop);
        if (!n || *n == 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, *n);
      }
      std::lock_guard lock(mu_);
      ended_ = true;
    });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool saw(const std::string& needle) {
    return wait_until([&] { return text().find(needle) != std::string::npos; });
  }
  // The text after `prefix` up to the end of its line, once it has arrived.
  std::optional<std::string> value_after(const std::string& prefix) {
    std::optional<std::string> found;
    wait_until([&] {
      const std::string t = text();
      const auto at = t.find(prefix);
      if (at == std::string::npos) return false;
      const auto end = t.find("\r\n", at);
      if (end == std::string::npos) return false;
      found = t.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    });
    return found;
  }

 private:
  std::mutex mu_;
  // Guarded by mu_:
  std::string text_;
  bool ended_ = false;
  std::jthread thread_;  // last: joined first
};

std::shared_ptr<pty::PtySurface> spawn_sh(const std::string& script, pty::SurfaceSize size = pty::pty_size(24, 80),
                                          std::optional<std::filesystem::path> cwd = std::nullopt,
                                          std::vector<std::pair<std::string, std::string>> env = {}) {
  auto s = pty::spawn_pty_child("sh", {"-c", script}, cwd, env, size);
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

pty::ExitStatus wait_exit(pty::PtySurface& s) {
  auto st = pty::wait_child(s, 20s);
  if (!st || !*st) throw std::runtime_error("the child did not end");
  return **st;
}

TEST(Pty, SizeRecordIsRowsThenColumns) { EXPECT_EQ(pty::pty_size(24, 80), (pty::SurfaceSize{24, 80, 0, 0})); }

TEST(Pty, OutputArrivesAndExitCodeIsReported) {
  auto s = spawn_sh("echo hi; exit 3");
  Drain out(*s);
  const auto st = wait_exit(*s);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(st.signal, 0);
  // The child side closed: the stream ends after the last output.
  ASSERT_TRUE(wait_until([&] { return out.ended(); }));
  EXPECT_EQ(out.text(), "hi\r\n");
  // The same status again, at once.
  auto again = pty::wait_child(*s, 0ms);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 3);
}

TEST(Pty, ChildStartsWithTheStackLimitOfBeforeTheRaise) {
  constexpr rlim_t kBefore = 8 * 1024 * 1024;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2 * kBefore) GTEST_SKIP() << "hard stack limit too low";
  // The child's exit code: 0 when its shell saw the limit of before.
  auto raise_and_spawn = [&] {
    const rlimit lowered{kBefore, saved.rlim_max};
    if (::setrlimit(RLIMIT_STACK, &lowered) != 0 || !process::raise_stack_limit(2 * kBefore)) return 2;
    return wait_exit(*spawn_sh("test \"$(ulimit -Ss)\" = 8192")).code;
  };
  // In a child of the test, so the raised limit stays there.
  EXPECT_EXIT(std::_Exit(raise_and_spawn()), ::testing::ExitedWithCode(0), "");
}

TEST(Pty, WaitTimesOutWhileTheChildRuns) {
  auto s = spawn_sh("read line");
  auto st = pty::wait_child(*s, 10ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
}

TEST(Pty, CatEchoesWhatIsWritten) {
  auto s = pty::spawn_pty_child("cat", {}, std::nullopt, {}, pty::pty_size(24, 80));
  ASSERT_TRUE(s) << s.error().text();
  Drain out(**s);
  ASSERT_TRUE(pty::write_input(**s, "hello\n"));
  // The terminal's echo, then cat's copy.
  EXPECT_TRUE(out.saw("hello\r\nhello\r\n")) << out.text();
  ASSERT_TRUE(pty::write_input(**s, "\x04"));  // end of input
  EXPECT_EQ(wait_exit(**s).code, 0);
}

TEST(Pty, ResizeReachesTheChild) {
  auto s = spawn_sh("trap 'echo winch' WINCH; stty size; read line; stty size");
  Drain out(*s);
  ASSERT_TRUE(out.saw("24 80\r\n")) << out.text();
  ASSERT_TRUE(pty::resize_surface(*s, pty::pty_size(40, 100)));
  ASSERT_TRUE(pty::write_input(*s, "\n"));
  EXPECT_TRUE(out.saw("40 100\r\n")) << out.text();
  EXPECT_NE(out.text().find("winch\r\n"), std::string::npos) << out.text();
  EXPECT_EQ(wait_exit(*s).code, 0);
}

TEST(Pty, ChildLeadsASessionOnItsTerminal) {
  auto s = spawn_sh(
      "echo pid=$$; echo sid=$(cut -d' ' -f6 /proc/$$/stat); echo ctty=$(cut -d' ' -f7 /proc/$$/stat);"
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo isatty=yes");
  Drain out(*s);
  const auto pid = pty::child_pid(*s);
  ASSERT_TRUE(pid);
  EXPECT_EQ(out.value_after("pid="), std::to_string(*pid));
  EXPECT_EQ(out.value_after("sid="), std::to_string(*pid));
  EXPECT_EQ(out.value_after("isatty="), "yes");
  const auto ctty = out.value_after("ctty=");
  ASSERT_TRUE(ctty);
  EXPECT_NE(*ctty, "0");  // the console is its controlling terminal
}

TEST(Pty, EnvironmentAndDirectoryAreApplied) {
  TempDir dir;
  {
    auto s = spawn_sh("echo \"env=$TERM $KIV_PTY_X\"; echo \"cwd=$(pwd)\"", pty::pty_size(24, 80), dir.path(),
                      {{"KIV_PTY_X", "one"}, {"KIV_PTY_X", "two"}});
    Drain out(*s);
    EXPECT_EQ(out.value_after("env="), "xterm-256color two");
    EXPECT_EQ(out.value_after("cwd="), dir.path().string());
  }
  auto s = spawn_sh("echo \"term=$TERM\"", pty::pty_size(24, 80), std::nullopt, {{"TERM", "dumb"}});
  Drain out(*s);
  EXPECT_EQ(out.value_after("term="), "dumb");
}

TEST(Pty, ChildStartsWithDefaultSignalDispositions) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto s = spawn_sh("grep SigIgn /proc/$$/status | tr -d '\\t'");
  ::sigaction(SIGPIPE, &old, nullptr);
  Drain out(*s);
  EXPECT_EQ(out.value_after("SigIgn:"), "0000000000000000");
}

TEST(Pty, KillEndsTheWholeTree) {
  auto s = spawn_sh("sleep 600 & echo bg=$!; setsid sleep 600 & echo own=$!; sleep 600");
  Drain out(*s);
  const auto bg = out.value_after("bg=");
  const auto own = out.value_after("own=");
  ASSERT_TRUE(bg && own) << out.text();
  const auto bg_pid = static_cast<proc::Pid>(std::stoul(*bg));
  const auto own_pid = static_cast<proc::Pid>(std::stoul(*own));
  // setsid has run once the process is in a session of its own.
  ASSERT_TRUE(wait_until([&] { return ::getsid(static_cast<pid_t>(own_pid)) == static_cast<pid_t>(own_pid); }));
  ASSERT_FALSE(proc::pid_gone(bg_pid));

  pty::kill_child(*s);
  EXPECT_EQ(wait_exit(*s).signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(bg_pid) && proc::pid_gone(own_pid); }));
  EXPECT_TRUE(wait_until([&] { return out.ended(); }));
  // Killing again, after the end, is harmless.
  pty::kill_child(*s);
  pty::kill_child(*s);
}

TEST(Pty, DroppingTheSurfaceEndsChildAndStream) {
  auto s = spawn_sh("sleep 600");
  const auto pid = static_cast<proc::Pid>(*pty::child_pid(*s));
  auto source = pty::take_reader(*s);
  ASSERT_TRUE(source);
  auto writer = pty::writer_handle(*s);
  s.reset();
  EXPECT_TRUE(proc::pid_gone(pid));
  char buf[16];
  auto n = source->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto w = writer->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "surface i/o failed: write to the console: Broken pipe (os error 32)");
}

TEST(Pty, ReaderIsTakenOnce) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(pty::take_reader(*s));
  auto second = pty::take_reader(*s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, pty::PtyError::Kind::ReaderTaken);
  EXPECT_EQ(second.error().text(), "the surface reader was already taken");
}

TEST(Pty, StopWakesAWaitingRead) {
  auto s = spawn_sh("sleep 600");
  auto source = pty::take_reader(*s);
  ASSERT_TRUE(source);
  std::stop_source stop;
  std::expected<std::size_t, pty::PtyError> got = 1;
  std::jthread t([&] {
    char buf[16];
    got = source->read(buf, stop.get_token());
  });
  stop.request_stop();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(Pty, SpawnFailuresAreErrorValues) {
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const std::string prefix = "failed to spawn a child under the pty: ";
  const Case cases[] = {
      {"/nonexistent/kiv-prog", std::nullopt, {}, "exec /nonexistent/kiv-prog: No such file or directory (os error 2)"},
      {"kiv-no-such-program",
       std::nullopt,
       {},
       "find kiv-no-such-program on PATH: No such file or directory (os error 2)"},
      {"/bin/sh",
       "/nonexistent/dir",
       {},
       "change to the directory /nonexistent/dir for /bin/sh: No such file or directory (os error 2)"},
      {"/bin/sh", std::nullopt, {{"A=B", "1"}}, "start /bin/sh: invalid environment variable name \"A=B\""},
      {"/bin/sh",
       std::nullopt,
       {{"A", std::string("x\0y", 3)}},
       "start /bin/sh: the value of environment variable A contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto s = pty::spawn_pty_child(c.program, {}, c.cwd, c.env, pty::pty_size(24, 80));
    ASSERT_FALSE(s) << c.program;
    EXPECT_EQ(s.error().kind, pty::PtyError::Kind::Spawn);
    EXPECT_EQ(s.error().text(), prefix + c.want);
  }
}

TEST(Pty, AWriteWithADeadlineGivesUpOnAFullInput) {
  // The child never reads: the terminal's input fills up.
  auto s = spawn_sh("stty raw -echo; echo ready; sleep 600");
  Drain out(*s);
  ASSERT_TRUE(out.saw("ready"));
  auto writer = pty::writer_handle(*s);
  const std::string big(1 << 20, 'x');
  auto w = writer->write(big, pty::Clock::now() + 200ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "surface i/o failed: write to the console: Connection timed out (os error 110)");
}

TEST(PtyInputQueue, BuffersComeOutInOrderUpToTheDepth) {
  auto q = pty::input_queue(2);
  EXPECT_EQ(q.sender.offer("a"), pty::Offer::Queued);
  const pty::InputSender copy = q.sender;
  EXPECT_EQ(copy.offer("b"), pty::Offer::Queued);
  EXPECT_EQ(q.sender.offer("c"), pty::Offer::Full);
  EXPECT_EQ(pty::next_input(q.receiver, {}), "a");
  EXPECT_EQ(q.sender.offer("c"), pty::Offer::Queued);
  EXPECT_EQ(pty::next_input(q.receiver, {}), "b");
  EXPECT_EQ(pty::next_input(q.receiver, {}), "c");
}

TEST(PtyInputQueue, EndsOnceEverySenderIsGone) {
  std::optional<pty::InputQueue> q = pty::input_queue(4);
  auto receiver = std::move(q->receiver);
  {
    const pty::InputSender copy = q->sender;
    q.reset();  // the original sender goes; the copy still sends
    EXPECT_EQ(copy.offer("last"), pty::Offer::Queued);
  }
  EXPECT_EQ(pty::next_input(receiver, {}), "last");
  EXPECT_EQ(pty::next_input(receiver, {}), std::nullopt);
}

TEST(PtyInputQueue, ClosedForSendersOnceTheReceiverIsGone) {
  auto q = pty::input_queue(4);
  { auto gone = std::move(q.receiver); }
  EXPECT_EQ(q.sender.offer("x"), pty::Offer::Closed);
}

TEST(PtyInputQueue, AWaitingReceiverIsWokenByStopOrInput) {
  auto q = pty::input_queue(4);
  std::optional<std::string> got = "unset";
  std::jthread waiter([&](std::stop_token stop) { got = pty::next_input(q.receiver, stop); });
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);

  std::jthread second([&](std::stop_token stop) { got = pty::next_input(q.receiver, stop); });
  EXPECT_EQ(q.sender.offer("k"), pty::Offer::Queued);
  second.join();
  EXPECT_EQ(got, "k");
}

}  // namespace
}  // namespace kiv::test

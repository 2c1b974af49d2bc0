// Worktree locks: file names, the wait bound and its time-out.
#include "store/project/wtlock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_child.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(WtLock, FileNames) {
  TempDir d;
  const fs::path base = d.path() / "seed.git";
  auto a = wtlock::lock_path(base, "/Work/Tree/Ä");
  auto b = wtlock::lock_path(base, "/work/tree/ä");
  EXPECT_EQ(a, b);  // full Unicode lower-casing
  EXPECT_EQ(a.parent_path(), base / "kiv-wt-locks");
  EXPECT_EQ(a.filename().string().size(), 16u + 5u);
  EXPECT_TRUE(a.filename().string().ends_with(".lock"));
  EXPECT_NE(a, wtlock::lock_path(base, "/work/tree/other"));
  // Beyond simple mappings: a dotted capital I and a word-final sigma.
  EXPECT_EQ(wtlock::lock_path(base, "/\xC4\xB0x"), wtlock::lock_path(base, "/i\xCC\x87x"));
  EXPECT_EQ(wtlock::lock_path(base, "/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            wtlock::lock_path(base, "/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"));
  EXPECT_EQ(wtlock::lock_path(base, "/\xCE\xA3\xCE\x91"), wtlock::lock_path(base, "/\xCF\x83\xCE\xB1"));

  // A worktree that exists is named by its canonical path.
  fs::create_directories(d.path() / "wt");
  fs::create_directory_symlink(d.path() / "wt", d.path() / "link");
  EXPECT_EQ(wtlock::lock_path(base, d.path() / "link"), wtlock::lock_path(base, d.path() / "wt"));
  // SHA-256("/nowhere/x")[..8]: the path as given, lower-cased.
  EXPECT_EQ(wtlock::lock_path(base, "/NoWhere/X").filename(), "5eb53f3a63d2aabe.lock") << "digest of \"/nowhere/x\"";
}

// Regression: the name's lower-casing took only letters as cased, so a sigma
// after a cased character that is not a letter (a feminine ordinal, a Roman
// numeral) did not take its final form.
TEST(WtLock, FileNamesTakeFinalSigmaAfterCasedNonLetters) {
  TempDir d;
  const fs::path base = d.path() / "seed.git";
  EXPECT_EQ(wtlock::lock_path(base, "/\xC2\xAA\xCE\xA3"), wtlock::lock_path(base, "/\xC2\xAA\xCF\x82"));
  EXPECT_EQ(wtlock::lock_path(base, "/\xE2\x85\xA0\xCE\xA3"), wtlock::lock_path(base, "/\xE2\x85\xB0\xCF\x82"));
}

TEST(WtLock, WaitBound) {
  using std::chrono::milliseconds;
  EXPECT_EQ(wtlock::lock_wait_from(std::nullopt), milliseconds(10000));
  EXPECT_EQ(wtlock::lock_wait_from("abc"), milliseconds(10000));
  EXPECT_EQ(wtlock::lock_wait_from(" 250 "), milliseconds(250));
  EXPECT_EQ(wtlock::lock_wait_from("0"), milliseconds(0));
  EXPECT_EQ(wtlock::lock_wait_from(""), milliseconds(10000));
  ScopedEnv env("KIV_TEST_WT_LOCK_WAIT_MS", "75");
  EXPECT_EQ(wtlock::lock_wait(), milliseconds(75));
}

TEST(WtLock, AcquireAndRelease) {
  TempDir d;
  {
    auto l = wtlock::acquire_worktree_lock(d.path(), "/w");
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(fs::exists(l->path));
    // A second handle in this process is excluded too.
    auto again = wtlock::acquire_lock_until(d.path(), "/w", std::chrono::milliseconds(0));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ETIMEDOUT));
  }
  EXPECT_TRUE(wtlock::acquire_lock_until(d.path(), "/w", std::chrono::milliseconds(0)));
}

// Child role "wtlock": holds the worktree lock of KIV_TEST_BASE / KIV_TEST_WT
// until its standard input closes.
TEST(WtLockChild, Hold) {
  if (child_role() != "wtlock") GTEST_SKIP() << "child role only";
  auto l = wtlock::acquire_worktree_lock(std::getenv("KIV_TEST_BASE"), std::getenv("KIV_TEST_WT"));
  ASSERT_TRUE(l) << l.error().text();
  say("LOCKED");
  wait_for_stdin_eof();
}

TEST(WtLock, HeldElsewhereTimesOutAfterTheBound) {
  TempDir d;
  const std::string wt = "/some/worktree";
  Child holder(self_argv("WtLockChild.Hold"),
               {{"KIV_TEST_CHILD", "wtlock"}, {"KIV_TEST_BASE", d.path().string()}, {"KIV_TEST_WT", wt}});
  ASSERT_TRUE(holder.read_until("LOCKED"));
  ScopedEnv env("KIV_TEST_WT_LOCK_WAIT_MS", "120");
  auto start = std::chrono::steady_clock::now();
  auto r = wtlock::acquire_worktree_lock(d.path(), wt);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ETIMEDOUT));
  EXPECT_GE(waited, std::chrono::milliseconds(120));
  const std::string text = r.error().text();
  const std::string head =
      "WORKTREE_LOCK_TIMEOUT: " + wtlock::lock_path(d.path(), wt).string() + " not acquired after ";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(text.ends_with("ms (bound 120ms) for worktree " + wt)) << text;

  ScopedEnv zero("KIV_TEST_WT_LOCK_WAIT_MS", "0");
  auto once = wtlock::acquire_worktree_lock(d.path(), wt);
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().text().ends_with("ms (bound 0ms) for worktree " + wt)) << once.error().text();

  // Let go while a default-bound acquisition polls: it succeeds.
  ScopedEnv dflt("KIV_TEST_WT_LOCK_WAIT_MS", std::nullopt);
  std::jthread releaser([&] { holder.close_stdin(); });
  auto later = wtlock::acquire_worktree_lock(d.path(), wt);
  EXPECT_TRUE(later) << later.error().text();
}

}  // namespace
}  // namespace kiv::test

// Lock files: exclusion between open files and processes, shared readers,
// release on close, and no inheritance by programs started while a lock is held.
#include "platform/flock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/test_child.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

// Child role "hold": takes the lock on KIV_TEST_LOCK, says LOCKED, holds it
// until its standard input closes.
TEST(FlockChild, Hold) {
  if (child_role() != "hold") GTEST_SKIP() << "child role only";
  auto l = flock::lock_path(std::getenv("KIV_TEST_LOCK"));
  ASSERT_TRUE(l) << l.error().text();
  say("LOCKED");
  wait_for_stdin_eof();
}

TEST(Flock, SecondOpenFileInOneProcessIsExcluded) {
  TempDir d;
  auto p = d.path() / "x.lock";
  auto a = flock::lock_path(p);
  ASSERT_TRUE(a) << a.error().text();
  auto b = flock::LockFile::open(p);
  ASSERT_TRUE(b);
  auto r = b->try_lock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(flock::held_elsewhere(r.error()));
  { auto gone = std::move(*a); }  // closing releases
  EXPECT_TRUE(b->try_lock());
}

TEST(Flock, SharedHoldersAdmitEachOtherAndExcludeAWriter) {
  TempDir d;
  auto p = d.path() / "x.lock";
  auto a = flock::LockFile::open(p);
  auto b = flock::LockFile::open(p);
  auto w = flock::LockFile::open(p);
  ASSERT_TRUE(a && b && w);
  ASSERT_TRUE(a->lock_shared());
  ASSERT_TRUE(b->lock_shared());  // a second reader does not wait for the first
  auto r = w->try_lock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(flock::held_elsewhere(r.error()));
  { auto gone = std::move(*a); }
  EXPECT_FALSE(w->try_lock());  // one reader still holds it
  { auto gone = std::move(*b); }
  EXPECT_TRUE(w->try_lock());
}

TEST(Flock, SharedLockWaitsForTheWriter) {
  TempDir d;
  auto p = d.path() / "x.lock";
  auto writer = flock::lock_path(p);
  ASSERT_TRUE(writer);
  auto reader = flock::LockFile::open(p);
  ASSERT_TRUE(reader);
  std::atomic<bool> released = false;
  bool released_when_locked = false;
  {
    std::jthread t([&] {
      if (reader->lock_shared()) released_when_locked = released.load();
    });
    released = true;
    { auto gone = std::move(*writer); }
  }
  EXPECT_TRUE(released_when_locked);
}

TEST(Flock, LockFileIsCreatedPrivateAndNeverTruncated) {
  TempDir d;
  auto p = d.path() / "x.lock";
  write_file(p, "keep");
  { ASSERT_TRUE(flock::lock_path(p)); }
  EXPECT_EQ(read_file(p), "keep");
  auto q = d.path() / "new.lock";
  { ASSERT_TRUE(flock::lock_path(q)); }
  struct stat st {};
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Flock, MissingDirectoryIsAnError) {
  TempDir d;
  auto r = flock::lock_path(d.path() / "no" / "x.lock");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ENOENT));
}

TEST(Flock, AnotherProcessIsExcludedUntilItReleases) {
  TempDir d;
  auto p = d.path() / "x.lock";
  Child holder(self_argv("FlockChild.Hold"), {{"KIV_TEST_CHILD", "hold"}, {"KIV_TEST_LOCK", p.string()}});
  ASSERT_TRUE(holder.read_until("LOCKED"));
  auto mine = flock::LockFile::open(p);
  ASSERT_TRUE(mine);
  auto r = mine->try_lock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(flock::held_elsewhere(r.error()));
  holder.close_stdin();
  EXPECT_TRUE(mine->lock());  // waits for the holder to end
}

TEST(Flock, ProgramStartedWhileLockedDoesNotKeepTheLock) {
  TempDir d;
  auto p = d.path() / "x.lock";
  auto held = flock::lock_path(p);
  ASSERT_TRUE(held);
  Child started({"/bin/sleep", "30"}, {});
  { auto gone = std::move(*held); }
  // The child still runs; had it inherited the open lock file, the lock
  // would live on with it.
  auto again = flock::LockFile::open(p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->try_lock());
  EXPECT_EQ(::kill(started.pid(), 0), 0);
}

}  // namespace
}  // namespace kiv::test

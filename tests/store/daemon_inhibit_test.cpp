// The spawn lock and the operator stop marker.
#include "store/node/daemon_inhibit.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_child.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(StopMarker, MarkClearAndKinds) {
  TempDir d;
  const fs::path home = d.path() / "missing-home";
  EXPECT_FALSE(daemon_inhibit::operator_stop_marked_at(home));
  ASSERT_TRUE(daemon_inhibit::mark_operator_stop_at(home));  // creates the home
  ASSERT_TRUE(daemon_inhibit::mark_operator_stop_at(home));
  EXPECT_TRUE(daemon_inhibit::operator_stop_marked_at(home));
  auto text = read_file(daemon_inhibit::stop_inhibit_path(home));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("stopped_by_operator_at_epoch_secs=")) << *text;
  EXPECT_TRUE(text->ends_with("\n"));
  auto secs = std::stoll(text->substr(text->find('=') + 1));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::abs(now.count() - secs), 5);

  EXPECT_TRUE(daemon_inhibit::clear_operator_stop_at(home));
  EXPECT_TRUE(daemon_inhibit::clear_operator_stop_at(home));
  EXPECT_FALSE(daemon_inhibit::operator_stop_marked_at(home));

  fs::create_directories(daemon_inhibit::stop_inhibit_path(home));  // any kind of entry stands
  EXPECT_TRUE(daemon_inhibit::operator_stop_marked_at(home));
}

TEST(StopMarker, HomeForms) {
  ScopedHome home;
  ASSERT_TRUE(daemon_inhibit::mark_operator_stop());
  EXPECT_TRUE(daemon_inhibit::operator_stop_marked());
  EXPECT_TRUE(fs::exists(home.path() / "daemon-stop.inhibit"));
  ASSERT_TRUE(daemon_inhibit::clear_operator_stop());
  EXPECT_FALSE(daemon_inhibit::operator_stop_marked());
  auto guard = daemon_inhibit::take_spawn_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->path(), home.path() / "daemon-spawn.lock");
}

// Child role "spawnlock": takes the spawn lock of KIV_TEST_DIR, says LOCKED
// and holds it until its standard input closes.
TEST(SpawnLockChild, Hold) {
  if (child_role() != "spawnlock") GTEST_SKIP() << "child role only";
  auto guard = daemon_inhibit::take_spawn_lock_at(std::getenv("KIV_TEST_DIR"));
  ASSERT_TRUE(guard) << guard.error().text();
  say("LOCKED");
  wait_for_stdin_eof();
}

TEST(SpawnLock, ExcludesASecondProcess) {
  TempDir d;
  Child holder(self_argv("SpawnLockChild.Hold"),
               {{"KIV_TEST_CHILD", "spawnlock"}, {"KIV_TEST_DIR", d.path().string()}});
  ASSERT_TRUE(holder.read_until("LOCKED"));
  auto probe = flock::LockFile::open(d.path() / "daemon-spawn.lock");
  ASSERT_TRUE(probe);
  auto r = probe->try_lock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(flock::held_elsewhere(r.error()));

  // A second taker waits until the holder lets go.
  std::atomic<bool> taken{false};
  std::jthread taker([&] {
    auto g = daemon_inhibit::take_spawn_lock_at(d.path());
    taken = g.has_value();
  });
  EXPECT_FALSE(taken.load());
  holder.close_stdin();
  taker.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(holder.reap(), 0);
}

TEST(SpawnLock, NotInheritedByAProgramStartedWhileHeld) {
  TempDir d;
  std::optional<Child> started;
  {
    auto guard = daemon_inhibit::take_spawn_lock_at(d.path());
    ASSERT_TRUE(guard);
    started.emplace(std::vector<std::string>{"/bin/sleep", "30"}, std::map<std::string, std::string>{});
  }
  // The guard is gone; the child started under it still runs and must not
  // hold the lock.
  ASSERT_EQ(::kill(started->pid(), 0), 0);
  auto probe = flock::LockFile::open(d.path() / "daemon-spawn.lock");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->try_lock());
}

}  // namespace
}  // namespace kiv::test

// The access store as a user meets it: the first command on a brand-new home
// says nothing alarming, a store that vanished later is warned about, and a
// damaged store keeps local delivery going while its owner is told once, in
// the daemon's log and as a node notification.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.hpp"
#include "store/node/perch.hpp"
#include "store/access_lines.hpp"
#include "store/scoped_home.hpp"
#include "store/node/subnet.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

RunResult kiv(const std::vector<std::string>& args, std::string stdin_text = "") {
  return run_quiet_kiv(args, std::move(stdin_text));
}

TEST(AccessStore, FirstBootSaysNothingAlarmingAndALostStoreIsWarnedAbout) {
  ScopedHome home;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  auto first = kiv({"send", "a", "--from", "b"}, "hello");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "QUEUED:a\n");
  ASSERT_TRUE(fs::exists(perch::access_path()));

  fs::remove(perch::access_path());
  auto later = kiv({"send", "a", "--from", "b"}, "again");
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.err, minted_line(perch::access_path()) + "\nQUEUED:a\n");
}

// The daemon makes the identity folder as it starts; the store is minted
// before that, so a first command after `node start` is not told of a loss.
class AccessFirstBootWithDaemon : public DaemonFixture {};

TEST_F(AccessFirstBootWithDaemon, NodeStartFirstThenSendSaysNothingAlarming) {
  start();
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  auto sent = kiv({"send", "a", "--from", "b"}, "hello");
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.err, "QUEUED:a\n");
  EXPECT_EQ(log().find("ACCESS_STORE_MINTED"), std::string::npos) << log();
}

TEST(AccessStore, DamagedStoreAdmitsLocallyAndTellsTheOwnerOnce) {
  ScopedHome home;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "a", "--from", "b"}, "before").err, "QUEUED:a\n");
  ASSERT_TRUE(subnet::save_subnet_store(subnet::SubnetStore{{subnet::SubnetRecord{.name = "lab"}}}));
  write_file(perch::access_path(), "[]");

  const std::string degraded = "ACCESS_STORE_DEGRADED_LOCAL admitting MSG to a: access store unreadable at " +
                               perch::access_path().string() + ": ";
  std::string line;
  for (const char* body : {"one", "two"}) {
    auto r = kiv({"send", "a", "--from", "b"}, body);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.starts_with(degraded)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nQUEUED:a\n")) << r.err;
    line = r.err.substr(0, r.err.find('\n'));
  }
  EXPECT_EQ(read_file(home.path() / "logs" / "daemon.stderr.log"), line + "\n");
  auto notifs = kiv({"notif", "list", "--subnet", "lab"});
  EXPECT_EQ(notifs.exit_code, 0);
  EXPECT_EQ(notifs.err, "NOTIFS:1\n");
  EXPECT_TRUE(notifs.out.ends_with("\tlab\tfresh\tsystem\t" + line + "\n")) << notifs.out;
  EXPECT_EQ(read_file(perch::access_path()), "[]");
}

}  // namespace
}  // namespace kiv::test

// Nothing kiv leaves in its home is open to the group or to others: after a
// run as a user drives it (daemon, a ready listener, a message spooled and
// read, notifications, the spool audit, the daemon stopped), every folder is
// 0700 and every file 0600, whatever the umask allowed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/daemon_fixture.hpp"
#include "store/node/perch.hpp"
#include "support/modes.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class Privacy : public DaemonFixture {
 protected:
  RunResult kiv(const std::vector<std::string>& args, std::string stdin_text = "") {
    return run_quiet_kiv(args, std::move(stdin_text));
  }
};

TEST_F(Privacy, ARealisticRunLeavesNothingInTheHomeOpenToOthers) {
  // The usual umask, which lets others read what is made with open bits.
  ScopedUmask mask(022);
  start();
  EXPECT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  auto sent = kiv({"send", "a", "--from", "b"}, "a private body");
  EXPECT_TRUE(sent.err.ends_with("QUEUED:a\n")) << sent.err;
  auto audit = kiv({"spool-audit", "a"});
  EXPECT_EQ(audit.exit_code, 0) << audit.err;
  auto notifs = kiv({"notif", "list"});
  EXPECT_EQ(notifs.exit_code, 0) << notifs.err;
  auto drained = kiv({"ready", "a", "--once"});
  EXPECT_NE(drained.out.find("a private body"), std::string::npos) << drained.out << drained.err;
  auto stopped = kiv({"node", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  stop_daemon();

  ASSERT_TRUE(fs::exists(*perch::perch_dir("a") / "spool.db"));
  EXPECT_EQ(loose_entries(tmp_.path() / "home"), "") << "entries open to the group or others (path, mode)";
}

}  // namespace
}  // namespace kiv::test

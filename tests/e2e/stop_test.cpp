// A daemon that cannot do its work says so: one that holds its home but does
// not answer is named by `node stop` and ended only with --force; a node key
// that cannot be loaded and a socket folder that cannot be used are named
// with their cause.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "daemon/daemon.hpp"
#include "daemon/spawn_fixture.hpp"
#include "daemon/transport.hpp"
#include "e2e/daemon_fixture.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using StopE2e = DaemonFixture;

fs::path home_of(const TempDir& tmp) { return tmp.path() / "home"; }

TEST_F(StopE2e, SilentDaemonIsNamedAndEndedOnlyWithForce) {
  start();
  ASSERT_TRUE(pid_);
  const proc::Pid pid = *pid_;
  const auto children = proc::descendant_pids(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);

  auto refused = run_kiv({"node", "stop"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.err, "DAEMON_STOP_FAIL: daemon pid " + std::to_string(pid) +
                             " holds this home but did not answer within 5s (stopped or wedged) — `kiv node stop "
                             "--force` ends it\n");
  EXPECT_FALSE(proc::pid_gone(pid));

  auto forced = run_kiv({"node", "stop", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err, "DAEMON_ENDED: pid " + std::to_string(pid) +
                            " held this home but did not answer within 5s — ended with SIGTERM\n");
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(pid); }));
  // Its brain goes with it.
  for (proc::Pid child : children) EXPECT_TRUE(wait_until([&] { return proc::pid_gone(child); })) << child;

  auto status = run_kiv({"node", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("daemon: not running")) << status.out;
  auto again = run_kiv({"node", "stop"});
  EXPECT_EQ(again.err, "DAEMON_NOT_RUNNING (already stopped)\n");
}

// The broker is asked for its sessions within a bound, and still names them.
TEST_F(StopE2e, HostedSessionKeepsAPlainStopOff) {
  start();
  auto stream = transport::connect(daemon::broker_socket_name());
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE(transport::transport_hello_connect(*stream, frame::Role::Brain));
  stream->set_read_timeout(20s);
  Client c{std::move(*stream)};
  c.send("spawn", spawn_payload({"/bin/sleep", "30"}, "stop-e2e"));
  const auto spawned = spawned_of(c.first("spawned"));
  ASSERT_TRUE(spawned.pid);

  auto refused = run_kiv({"node", "stop"});
  EXPECT_EQ(refused.exit_code, 3) << refused.err;
  EXPECT_TRUE(refused.err.starts_with(
      "DAEMON_STOP_REFUSED: the daemon is hosting 1 live session(s) that stopping would kill: stop-e2e."))
      << refused.err;
  auto forced = run_kiv({"node", "stop", "--force"});
  EXPECT_EQ(forced.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(*spawned.pid); }));
}

TEST_F(StopE2e, CorruptNodeKeyIsNamedInTheLogAndTheStatus) {
  const fs::path key = home_of(tmp_) / "identity" / "node.key";
  fs::create_directories(key.parent_path());
  write_file(key, "garbage\n");
  start();
  const std::string cause =
      key.string() +
      ": 7 bytes after trimming white space, not 64 hexadecimal digits — node.key exists but is corrupt; restore it";
  ASSERT_TRUE(wait_until([&] { return log().find("NODE_KEY_FAIL_CAUSE: ") != std::string::npos; })) << log();
  EXPECT_NE(log().find("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry\n"), std::string::npos);
  EXPECT_NE(log().find("NODE_KEY_FAIL_CAUSE: " + cause), std::string::npos) << log();

  auto status = run_kiv({"node", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\nnode identity: UNAVAILABLE — " + cause), std::string::npos) << status.out;
  EXPECT_EQ(read_file(key), "garbage\n");  // never replaced
}

TEST_F(StopE2e, UnsafeSocketFolderFailsTheStartNamingIt) {
  const fs::path folder = tmp_.path() / "rt" / "kiv";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  auto r = run_kiv({"node", "start"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "DAEMON_START_FAIL: runtime directory " + folder.string() +
                       ": has group or other permissions (mode 0777) — refused; it must be 0700\n");
  EXPECT_FALSE(fs::exists(home_of(tmp_) / "daemon.pid"));
}

}  // namespace
}  // namespace kiv::test

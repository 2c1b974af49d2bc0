// The daemon as a user meets it: `kiv node start|stop|status|run` on a home
// and a runtime directory of each test's own, launched through a fork rung
// (no user manager involved). Every test stops its daemon and checks that no
// process of it remains.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cli/verbs/node.hpp"
#include "daemon/daemon.hpp"
#include "daemon/lifecycle/presence.hpp"
#include "platform/fileio.hpp"
#include "platform/proc.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildRole = "KIV_TEST_CHILD";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A home and a runtime directory for one test, set in this process's own
// environment too, so that both the kiv runs and this process's own checks
// find the same daemon.
class DaemonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    runtime_ = tmp_.path() / "rt";
    fs::create_directories(runtime_);
    for (const auto& [k, v] : env()) {
      if (const char* old = std::getenv(k.c_str()))
        saved_[k] = old;
      else
        saved_[k] = std::nullopt;
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

  void TearDown() override {
    if (alive()) kiv({"node", "stop", "--force"});
    // Nothing of any daemon this test started may remain.
    for (proc::Pid p : seen_) {
      EXPECT_TRUE(wait_until([&] { return proc::pid_gone(p); })) << "process " << p << " still runs";
      if (!proc::pid_gone(p)) proc::kill_tree(p);
    }
    EXPECT_TRUE(daemon_processes().empty());
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"KIV_HOME", home_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"KIV_FORCE_LAUNCH_RUNG", "doublefork"},
            {"KIV_TEST_DAEMON_EXE", kiv_bin()},
            {"DAZ_SESSION_ID", std::nullopt},
            {"KIV_AGENT_ID", std::nullopt},
            {"KIV_ENDPOINT_ID", std::nullopt}};
  }

  RunResult kiv(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> extra = {}) {
    RunOptions opts;
    opts.env = std::move(extra);
    return run_kiv(args, opts);
  }

  bool alive() const { return daemon::daemon_alive(); }

  // The daemon's pid from daemon.pid; remembered so the tear-down checks it.
  proc::Pid daemon_pid() {
    auto text = read_file(home_ / "daemon.pid");
    EXPECT_TRUE(text);
    const auto pid = static_cast<proc::Pid>(std::stoul(text.value_or("0")));
    remember(pid);
    return pid;
  }
  void remember(proc::Pid pid) {
    seen_.push_back(pid);
    for (proc::Pid d : proc::descendant_pids(pid)) seen_.push_back(d);
  }

  // Every running `kiv daemon run` of this home.
  std::vector<proc::Pid> daemon_processes() const {
    std::vector<proc::Pid> found;
    for (const auto& [pid, parent] : proc::process_snapshot()) {
      auto cmd = proc::process_command_line(pid);
      if (!cmd || cmd->find(" daemon run") == std::string::npos) continue;
      auto environ_text = fileio::read_file("/proc/" + std::to_string(pid) + "/environ");
      if (environ_text && environ_text->find("KIV_HOME=" + home_.string() + '\0') != std::string::npos)
        found.push_back(pid);
    }
    return found;
  }

  // Starts the daemon and checks that it came up.
  proc::Pid start() {
    auto r = kiv({"node", "start"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("DAEMON_STARTED\n"), std::string::npos) << r.err;
    return daemon_pid();
  }

  void stop_and_check_gone(proc::Pid pid) {
    auto r = kiv({"node", "stop"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("DAEMON_STOPPED\n"), std::string::npos) << r.err;
    EXPECT_TRUE(wait_until([&] { return proc::pid_gone(pid); }));
    EXPECT_FALSE(alive());
  }

  fs::path log_path() const { return home_ / "logs" / "daemon.stderr.log"; }

  TempDir tmp_;
  fs::path home_, runtime_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<proc::Pid> seen_;
};

TEST_F(DaemonE2e, StartOutlivesItsShellAndStopLeavesNothing) {
  auto r = run({"/bin/sh", "-c", "'" + kiv_bin() + "' node start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DAEMON_LAUNCH_VIA_DOUBLE_FORK: pid "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DAEMON_STARTED\n"), std::string::npos) << r.err;
  // The shell has ended; the daemon still answers.
  ASSERT_TRUE(alive());
  const proc::Pid pid = daemon_pid();
  EXPECT_FALSE(proc::pid_gone(pid));
  EXPECT_EQ(daemon_processes(), std::vector<proc::Pid>{pid});

  auto again = kiv({"node", "start"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "DAEMON_ALREADY_RUNNING\n");

  stop_and_check_gone(pid);
  EXPECT_TRUE(daemon_processes().empty());
}

TEST_F(DaemonE2e, StatusReportsTheRunningDaemon) {
  auto down = kiv({"node", "status"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(down.out.starts_with("daemon: not running (kiv node start, or any kiv command auto-starts it)\n"))
      << down.out;
  auto down_json = kiv({"node", "status", "--json"});
  EXPECT_NE(down_json.out.find("\"running\": false,\n  \"pid\": null,\n  \"net_up\": null,"), std::string::npos)
      << down_json.out;

  const proc::Pid pid = start();
  auto up = kiv({"node", "status"});
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(
      up.out.starts_with("daemon: running (pid " + std::to_string(pid) + ")\npeer pump: no heartbeat recorded\n"))
      << up.out;
  EXPECT_NE(up.out.find("\nmanaged-by: manual"), std::string::npos) << up.out;
  EXPECT_TRUE(up.out.ends_with("\nlocal endpoints: (none)\n")) << up.out;
  for (const auto& args :
       {std::vector<std::string>{"node", "status", "--json"}, std::vector<std::string>{"node", "--json"},
        std::vector<std::string>{"daemon", "status", "--json"}}) {
    auto json = kiv(args);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\n  \"running\": true,\n  \"pid\": \"" + std::to_string(pid) +
                                     "\",\n  \"net_up\": true,\n  \"pump_heartbeat_ms\": null,"))
        << json.out;
  }
  stop_and_check_gone(pid);
}

// Child role: one command that needs the daemon, as the dispatcher runs it,
// in the home of the test that started it (inherited environment).
TEST(DaemonE2eChild, EnsuresTheDaemon) {
  if (std::getenv(kChildRole) == nullptr) GTEST_SKIP() << "runs as a child of the tests below";
  auto refused = cli::ensure_daemon_for_verb();
  std::fprintf(stdout, "ENSURE_RESULT=%s\n", refused ? std::to_string(*refused).c_str() : "ok");
  std::fflush(stdout);
}

RunResult ensure_in_child() {
  RunOptions opts;
  opts.env[kChildRole] = "ensure";
  return run({"/proc/self/exe", "--gtest_filter=DaemonE2eChild.EnsuresTheDaemon"}, opts);
}

TEST_F(DaemonE2e, ConcurrentAutomaticStartsLaunchOneDaemon) {
  std::vector<RunResult> results(5);
  {
    std::vector<std::jthread> starters;
    for (auto& r : results) starters.emplace_back([&r] { r = ensure_in_child(); });
  }
  std::string all_err;
  for (const auto& r : results) {
    EXPECT_NE(r.out.find("ENSURE_RESULT=ok\n"), std::string::npos) << r.out << r.err;
    all_err += r.err;
  }
  EXPECT_EQ(count_of(all_err, "DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one\n"), 1u)
      << all_err;
  EXPECT_EQ(count_of(all_err, "DAEMON_LAUNCH_VIA_"), 1u) << all_err;
  EXPECT_GE(count_of(all_err, "kiv-core daemon is offline - coming online...\n"), 1u) << all_err;
  EXPECT_EQ(count_of(all_err, "kiv-core daemon is offline - coming online...\n"),
            count_of(all_err, "kiv-core daemon: online - "))
      << all_err;
  EXPECT_NE(all_err.find("kiv subnets joined\n"), std::string::npos) << all_err;
  ASSERT_TRUE(alive());
  const proc::Pid pid = daemon_pid();
  EXPECT_EQ(daemon_processes(), std::vector<proc::Pid>{pid});
  stop_and_check_gone(pid);
}

TEST_F(DaemonE2e, OperatorStopKeepsAutomaticStartsOffUntilStart) {
  const proc::Pid pid = start();
  stop_and_check_gone(pid);
  EXPECT_TRUE(fs::exists(home_ / "daemon-stop.inhibit"));

  auto declined = ensure_in_child();
  EXPECT_NE(declined.out.find("ENSURE_RESULT=ok\n"), std::string::npos) << declined.out;
  EXPECT_NE(declined.err.find("DAEMON_START_DECLINED: daemon stopped by operator — kiv node start to resume\n"),
            std::string::npos)
      << declined.err;
  EXPECT_FALSE(alive());

  const proc::Pid again = start();
  EXPECT_FALSE(fs::exists(home_ / "daemon-stop.inhibit"));
  auto found = ensure_in_child();
  EXPECT_EQ(found.err.find("DAEMON_"), std::string::npos) << found.err;  // it just finds the daemon
  stop_and_check_gone(again);
}

TEST_F(DaemonE2e, StopWithoutADaemonStillLeavesTheMarker) {
  auto r = kiv({"node", "stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "DAEMON_NOT_RUNNING (already stopped)\n");
  EXPECT_TRUE(fs::exists(home_ / "daemon-stop.inhibit"));
}

TEST_F(DaemonE2e, StopFromInsideASessionIsRefusedEvenWithForce) {
  const proc::Pid pid = start();
  auto r = kiv({"daemon", "stop", "--force"}, {{"DAZ_SESSION_ID", "sess-1"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(
      r.err.starts_with("DAEMON_STOP_REFUSED: a broker-stopping command is never run by an kiv endpoint "
                        "($DAZ_SESSION_ID is set). This would stop the broker"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("unset DAZ_SESSION_ID\n")) << r.err;
  EXPECT_TRUE(alive());
  stop_and_check_gone(pid);
}

TEST_F(DaemonE2e, SecondRunRefusesWithoutTouchingTheRunningDaemon) {
  const proc::Pid pid = start();
  ASSERT_TRUE(wait_until([&] { return read_file(log_path()).value_or("").find("PERCH_CENSUS") != std::string::npos; }));
  const auto log_before = read_file(log_path());
  const auto pid_before = read_file(home_ / "daemon.pid");
  struct stat sock_before {};
  const auto sock = runtime_ / "kiv" / daemon::seed_socket_name();
  ASSERT_EQ(::stat(sock.c_str(), &sock_before), 0);

  for (const auto& args :
       {std::vector<std::string>{"daemon", "run"}, std::vector<std::string>{"node", "run", "--detached"}}) {
    auto r = kiv(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "DAEMON_EXIT: another daemon already runs for this home (" + home_.string() +
                         ") — nothing of it was touched\n");
  }
  // The running daemon's own threads (its brain supervisor) may go on
  // logging; the refused runs add no header, no exit line and no rotation.
  const std::string log_after = read_file(log_path()).value_or("");
  ASSERT_TRUE(log_after.starts_with(log_before.value_or(""))) << log_after;
  const std::string added = log_after.substr(log_before.value_or("").size());
  EXPECT_EQ(added.find("=== kiv broker"), std::string::npos) << added;
  EXPECT_EQ(added.find("DAEMON_EXIT"), std::string::npos) << added;
  EXPECT_EQ(read_file(home_ / "daemon.pid"), pid_before);
  struct stat sock_after {};
  ASSERT_EQ(::stat(sock.c_str(), &sock_after), 0);
  EXPECT_EQ(sock_after.st_ino, sock_before.st_ino);
  EXPECT_TRUE(alive());
  stop_and_check_gone(pid);
}

TEST_F(DaemonE2e, LogStartsWithItsHeaderAndRotatesAtFiveMiB) {
  fs::create_directories(log_path().parent_path());
  const std::string old(5 * 1024 * 1024, 'x');
  write_file(log_path(), old);
  const proc::Pid pid = start();
  ASSERT_TRUE(wait_until([&] { return read_file(log_path()).value_or("").find("PERCH_CENSUS") != std::string::npos; }));
  EXPECT_EQ(read_file(fs::path(log_path().string() + ".1")), old);
  const std::string log = read_file(log_path()).value_or("");
  EXPECT_TRUE(log.starts_with("=== kiv broker stderr — generation 0 — pid " + std::to_string(pid) + " ===\n")) << log;
  // A step whose subsystem is missing says so in one line.
  EXPECT_NE(log.find("DAEMON_STEP_UNAVAILABLE: the context store's stale lock sweep (not in this build yet) — "),
            std::string::npos)
      << log;
  stop_and_check_gone(pid);

  // A small log is kept and appended to.
  const proc::Pid next = start();
  const std::string appended = read_file(log_path()).value_or("");
  EXPECT_TRUE(appended.starts_with(log.substr(0, log.find('\n')))) << appended;
  EXPECT_NE(appended.find("=== kiv broker stderr — generation 0 — pid " + std::to_string(next) + " ==="),
            std::string::npos);
  stop_and_check_gone(next);
}

TEST_F(DaemonE2e, UnusableDaemonJsonIsReportedAndKept) {
  fs::create_directories(home_);
  write_file(home_ / "daemon.json", "{\"pulse_period_ms\": oops");
  const proc::Pid pid = start();
  ASSERT_TRUE(wait_until(
      [&] { return read_file(log_path()).value_or("").find("DAEMON_CONFIG_INVALID: ") != std::string::npos; }));
  const std::string log = *read_file(log_path());
  EXPECT_NE(log.find("daemon.json is not a usable daemon configuration: "), std::string::npos) << log;
  EXPECT_EQ(read_file(home_ / "daemon.json"), "{\"pulse_period_ms\": oops");
  stop_and_check_gone(pid);
}

// The node verbs' texts, without a daemon.
TEST(NodeVerbTexts, PumpLineJudgesTheHeartbeatAgainstTheThreshold) {
  constexpr std::uint64_t now = 1'000'000, threshold = 90'000;
  EXPECT_EQ(cli::pump_status_line(true, now - threshold, now, threshold), "peer pump: live (last tick 90s ago)\n");
  EXPECT_EQ(cli::pump_status_line(true, now - threshold - 1, now, threshold),
            "peer pump: STALLED (last tick 90s ago — advertising/connecting is not running; restart the daemon)\n");
  EXPECT_EQ(cli::pump_status_line(true, now - 1999, now, threshold), "peer pump: live (last tick 1s ago)\n");
  EXPECT_EQ(cli::pump_status_line(true, now + 5, now, threshold), "peer pump: live (last tick 0s ago)\n");
  EXPECT_EQ(cli::pump_status_line(true, std::nullopt, now, threshold), "peer pump: no heartbeat recorded\n");
  EXPECT_EQ(
      cli::pump_status_line(false, now, now, threshold),
      "connection: no connection — net endpoint not bound (retrying in background)\npeer pump: waiting on network\n");
}

TEST(NodeVerbTexts, StopGuardsNameTheSessions) {
  const std::vector<std::string> hosted = {"a", "b"};
  EXPECT_EQ(cli::live_sessions_stop_guard(hosted, false),
            "the daemon is hosting 2 live session(s) that stopping would kill: a, b. Re-run with `kiv node stop "
            "--force` to stop anyway — they come back on the next `kiv node start` — or leave the daemon running.");
  EXPECT_EQ(cli::live_sessions_stop_guard(hosted, true), std::nullopt);
  EXPECT_EQ(cli::live_sessions_stop_guard({}, false), std::nullopt);
  EXPECT_EQ(cli::broker_stop_guard(std::nullopt, hosted), std::nullopt);
  EXPECT_EQ(cli::broker_stop_guard(selfres::InheritedAncestry{"ep-1"}, hosted),
            "a broker-stopping command is never run by an kiv endpoint (this process runs inside hosted session "
            "'ep-1'). this would kill the running session(s) of all 2 kiv-hosted endpoint(s) on this node, including "
            "your own: a, b. No flag overrides this, `--force` included. run this from a terminal of your own — a "
            "shell that is not descended from an agent's hosted session");
}

TEST(NodeVerbTexts, JoinedSubnetsBox) {
  const std::string rule18 = [] {
    std::string r;
    for (int i = 0; i < 18; ++i) r += "─";
    return r;
  }();
  const std::string rule40 = [] {
    std::string r;
    for (int i = 0; i < 40; ++i) r += "─";
    return r;
  }();
  EXPECT_EQ(cli::print_joined_subnets({}), "kiv subnets joined\n" + rule18 + "\n  (none)\n" + rule40 + "\n");
  EXPECT_EQ(cli::print_joined_subnets({{"lab", "attached"}, {"ops", "detached"}}),
            "kiv subnets joined\n" + rule18 + "\n  lab: attached\n  ops: detached\n" + rule40 + "\n");
}

}  // namespace
}  // namespace kiv::test

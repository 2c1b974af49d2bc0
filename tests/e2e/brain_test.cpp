// The brain as the daemon runs it: `kiv node start` brings up generation 0,
// a killed brain comes back as generation 1 with start reason crash, and
// `kiv node stop` leaves no brain behind. Each test has its own home and
// runtime directory, and checks that nothing of its daemon remains.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/brainproc/ready.hpp"
#include "platform/fileio.hpp"
#include "platform/proc.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class BrainE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "rt");
    const std::map<std::string, std::optional<std::string>> env = {
        {"KIV_HOME", home().string()},
        {"XDG_RUNTIME_DIR", (tmp_.path() / "rt").string()},
        {"KIV_FORCE_LAUNCH_RUNG", "doublefork"},
        {"KIV_TEST_DAEMON_EXE", kiv_bin()},
        {"KIV_TEST_BRAIN_BACKOFF_MS", "50"},
        {"DAZ_SESSION_ID", std::nullopt},
        {"KIV_AGENT_ID", std::nullopt},
        {"KIV_ENDPOINT_ID", std::nullopt}};
    for (const auto& [k, v] : env) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void TearDown() override {
    (void)run_kiv({"node", "stop", "--force"});
    for (proc::Pid p : seen_) EXPECT_TRUE(wait_until([&] { return proc::pid_gone(p); })) << "process " << p;
    EXPECT_TRUE(brains().empty());
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

  fs::path home() const { return tmp_.path() / "home"; }
  std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log").value_or(""); }
  brainproc::ReadyView ready() const { return brainproc::read_ready(home() / "brain.ready"); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Every running brain process of this home.
  std::vector<proc::Pid> brains() const {
    std::vector<proc::Pid> found;
    for (const auto& [pid, parent] : proc::process_snapshot()) {
      auto cmd = proc::process_command_line(pid);
      if (!cmd || cmd->find(" daemon brain ") == std::string::npos) continue;
      auto environ_text = fileio::read_file("/proc/" + std::to_string(pid) + "/environ");
      if (environ_text && environ_text->find("KIV_HOME=" + home().string() + '\0') != std::string::npos)
        found.push_back(pid);
    }
    return found;
  }
  // The pid the marker names, once it is `generation`'s.
  proc::Pid brain_of(std::uint64_t generation) {
    EXPECT_TRUE(wait_until([&] { return ready().generation == generation; })) << log();
    auto text = read_file(home() / "brain.ready").value_or("");
    const auto at = text.find("\"pid\":");
    const proc::Pid pid = at == std::string::npos ? 0 : static_cast<proc::Pid>(std::stoul(text.substr(at + 6)));
    seen_.push_back(pid);
    return pid;
  }

  TempDir tmp_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<proc::Pid> seen_;
};

TEST_F(BrainE2e, BrainComesUpIsRespawnedAfterAKillAndEndsWithTheDaemon) {
  auto started = run_kiv({"node", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  seen_.push_back(static_cast<proc::Pid>(std::stoul(read_file(home() / "daemon.pid").value_or("0"))));

  const proc::Pid first = brain_of(0);
  EXPECT_TRUE(log_has("(pid " + std::to_string(first) + ", generation 0, start-reason cold)")) << log();
  auto sum = run({"sha256sum", kiv_bin()});
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  EXPECT_EQ(ready().exe_hash, sum.out.substr(0, 64));

  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  const proc::Pid second = brain_of(1);
  EXPECT_NE(second, first);
  EXPECT_TRUE(log_has("BRAIN_EXIT: brain child exited (signal 9) — respawning")) << log();
  EXPECT_TRUE(log_has("(pid " + std::to_string(second) + ", generation 1, start-reason crash)")) << log();

  auto stopped = run_kiv({"node", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  for (proc::Pid p : seen_) EXPECT_TRUE(wait_until([&] { return proc::pid_gone(p); })) << "process " << p;
  EXPECT_TRUE(brains().empty());
}

TEST_F(BrainE2e, BrainWithNoBrokerGivesUpWithBrainExitAndNoMarker) {
  auto r = run_kiv({"daemon", "brain", "--generation", "3", "--start-reason", "Update"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string text = log();
  EXPECT_NE(text.find("=== kiv brain stderr — generation 3 — pid "), std::string::npos) << text;
  EXPECT_NE(text.find("\nBRAIN_EXIT: "), std::string::npos) << text;
  EXPECT_EQ(text.find("BRAIN_UP"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home() / "brain.ready"));
}

}  // namespace
}  // namespace kiv::test

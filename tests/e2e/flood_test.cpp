// A running daemon under floods of connections: more idle connections than
// the customary 1,024 descriptors, and connections that announce huge frames
// before their hello. The daemon must go on serving fresh clients, stop when
// asked and keep its memory.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/codec.hpp"
#include "daemon/daemon.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "daemon/transport.hpp"
#include "e2e/daemon_fixture.hpp"
#include "platform/localsock.hpp"
#include "platform/process.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// More idle connections than a soft limit of 1,024 descriptors allows.
constexpr int kIdleFlood = 1100;
constexpr std::uint32_t kFloodLimit = 1024;
constexpr int kHugeFrames = 100;
// How far the daemon's peak resident size may grow under the huge-frame
// flood (threads come and go; no frame buffer may be kept).
constexpr long kMaxPeakGrowthKib = 32 * 1024;

std::string head(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The value of a "<field>: <n> kB" line of /proc/<pid>/status; -1 without it.
long status_kib(proc::Pid pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The soft and hard "Max open files" of /proc/<pid>/limits.
std::pair<std::string, std::string> open_files_limit(proc::Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Whether a fresh client that says hello and asks for the broker's image
// gets its answer.
bool broker_answers() {
  auto c = transport::connect(daemon::broker_socket_name());
  if (!c || !transport::transport_hello_connect(*c, frame::Role::Brain)) return false;
  if (!codec::write_frame(*c, frame::Envelope::make(std::string(catalogue::kind::broker_image), nullptr))) return false;
  c->set_read_timeout(2s);
  auto reply = codec::read_frame(*c);
  return reply && reply->kind == catalogue::kind::broker_image_reply;
}

class FloodE2e : public DaemonFixture {
 protected:
  // `kiv node start` with its descriptor limit set by `ulimit <flags> 1024`
  // ("-S -n": the soft limit only; "-n": soft and hard); the daemon inherits it.
  void start_under(const std::string& flags) {
    auto r = run({"/bin/sh", "-c", "ulimit " + flags + " " + std::to_string(kFloodLimit) + " && exec \"$0\" node start",
                  kiv_bin()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto pid_text = read_file(tmp_.path() / "home" / "daemon.pid");
    ASSERT_TRUE(pid_text);
    pid_ = static_cast<proc::Pid>(std::stoul(*pid_text));
  }

  // Opens kIdleFlood connections that say nothing, lets them go, and checks
  // that a fresh client is served and that `kiv node stop` ends the daemon.
  void flood_then_serve() {
    {
      std::vector<localsock::Stream> idle;
      idle.reserve(kIdleFlood);
      for (int i = 0; i < kIdleFlood; ++i) {
        auto c = localsock::connect(daemon::broker_socket_name());
        ASSERT_TRUE(c) << "connection " << i << ": " << c.error().text() << "\n" << log();
        idle.push_back(std::move(*c));
      }
      EXPECT_TRUE(wait_until([&] { return log().find("BROKER_CONN_CAP: ") != std::string::npos; })) << log();
    }
    EXPECT_TRUE(wait_until(broker_answers, 20s)) << log();
    auto r = run_kiv({"node", "stop"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return proc::pid_gone(*pid_); }));
    EXPECT_EQ(log().find("BROKER_SERVE_ENDED"), std::string::npos) << log();
  }

  void SetUp() override {
    // This process holds every connection of the flood itself.
    auto own = process::raise_descriptor_limit();
    ASSERT_TRUE(own) << own.error().text();
    if (own->soft < kIdleFlood + 256) GTEST_SKIP() << "descriptor hard limit " << own->hard << " is too low";
  }
};

// A connection flood once stopped the broker for good: its accept loop
// returned on EMFILE, and the daemon kept looking alive.
TEST_F(FloodE2e, IdleFloodUnderASoftLimitLeavesTheBrokerServing) {
  start_under("-S -n");
  const auto [soft, hard] = open_files_limit(*pid_);
  EXPECT_NE(soft, std::to_string(kFloodLimit));
  EXPECT_EQ(soft, hard);  // raised at start
  flood_then_serve();
}

TEST_F(FloodE2e, IdleFloodUnderAHardLimitLeavesTheBrokerServing) {
  start_under("-n");
  EXPECT_EQ(open_files_limit(*pid_), std::make_pair(std::to_string(kFloodLimit), std::to_string(kFloodLimit)));
  flood_then_serve();
}

// Five bytes once cost 16 MiB: a length prefix before the hello made the
// daemon allocate the whole announced frame and wait for it.
TEST_F(FloodE2e, HugeLengthsBeforeTheHelloCostNoMemory) {
  start();
  for (const std::string& name : {daemon::broker_socket_name(), daemon::seed_socket_name()}) {
    SCOPED_TRACE(name);
    const long before = status_kib(*pid_, "VmHWM");
    ASSERT_GT(before, 0);
    std::vector<localsock::Stream> conns;
    const std::string five = head(codec::kMaxFrameBytes) + "x";
    for (int i = 0; i < kHugeFrames; ++i) {
      auto c = localsock::connect(name);
      ASSERT_TRUE(c) << c.error().text();
      ASSERT_TRUE(c->write_all(std::as_bytes(std::span(five.data(), five.size()))));
      conns.push_back(std::move(*c));
    }
    // Each is refused at once: the daemon closes it without a word (the byte
    // it left unread makes the close a reset).
    for (auto& c : conns) {
      c.set_read_timeout(20s);
      std::array<std::byte, 1> one{};
      auto n = c.read_full(one);
      EXPECT_TRUE(n ? *n == 0 : n.error().is(ECONNRESET)) << (n ? "a byte came" : n.error().text());
    }
    const long growth = status_kib(*pid_, "VmHWM") - before;
    EXPECT_LT(growth, kMaxPeakGrowthKib) << "KiB of peak growth";
  }
  EXPECT_TRUE(broker_answers()) << log();
}

}  // namespace
}  // namespace kiv::test

// The brain process: start reasons, the ready marker, and its main against a
// broker stand-in on a real local socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/brainproc/generation.hpp"
#include "daemon/brainproc/main.hpp"
#include "daemon/brainproc/ready.hpp"
#include "daemon/codec.hpp"
#include "daemon/daemon.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "daemon/transport.hpp"
#include "daemon/wire.hpp"
#include "platform/process.hpp"
#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::brainproc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wire fixture's runtime directory plus a home of the test's own.
class BrainHome : public test::WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    if (const char* old = std::getenv("KIV_HOME")) saved_home_ = old;
    ::setenv("KIV_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("KIV_HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("KIV_HOME");
    WireTest::TearDown();
  }
  fs::path ready_path() const { return home_.path() / "brain.ready"; }

  test::TempDir home_;
  std::optional<std::string> saved_home_;
};

// ---- Start reasons and the generation cell ----

TEST(StartReason, ParsesLenientlyAndNamesBack) {
  struct Case {
    std::string_view text;
    StartReason reason;
  };
  for (const Case c : {Case{"cold", StartReason::Cold}, Case{"crash", StartReason::Crash},
                       Case{"update", StartReason::Update}, Case{"", StartReason::Cold},
                       Case{"Update", StartReason::Cold}, Case{"crash ", StartReason::Cold},
                       Case{"restart", StartReason::Cold}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_start_reason(c.text), c.reason);
  }
  EXPECT_EQ(start_reason_name(StartReason::Cold), "cold");
  EXPECT_EQ(start_reason_name(StartReason::Crash), "crash");
  EXPECT_EQ(start_reason_name(StartReason::Update), "update");
}

TEST(Generation, PublishedValueIsReadBack) {
  set_current_generation(0);
  EXPECT_EQ(current_generation(), 0u);
  set_current_generation(41);
  EXPECT_EQ(current_generation(), 41u);
  set_current_generation(UINT64_MAX);
  EXPECT_EQ(current_generation(), UINT64_MAX - 1);  // the cell saturates
}

// ---- The ready marker ----

TEST(ReadyMarker, CompactWithKeysInOrderAndHashLeftOutWhenAbsent) {
  EXPECT_EQ(ready_text({7, 3, "ab"}), R"({"pid":7,"generation":3,"exe_hash":"ab"})");
  EXPECT_EQ(ready_text({7, 3, std::nullopt}), R"({"pid":7,"generation":3})");
}

TEST(ReadyMarker, HashIsTheSha256OfTheRunningExecutable) {
  auto exe = process::current_exe();
  ASSERT_TRUE(exe);
  auto sum = test::run({"sha256sum", exe->string()});
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  const std::string expected = sum.out.substr(0, 64);
  EXPECT_EQ(running_exe_hash(), expected);
  EXPECT_EQ(running_exe_hash(), expected);
  EXPECT_EQ(exe_hash_computations(), 1u);  // computed once per process
}

TEST_F(BrainHome, WriteBrainReadyHoldsPidGenerationAndHash) {
  const auto first = write_brain_ready(42);
  const auto again = write_brain_ready(43);
  EXPECT_FALSE(again.computed);  // the hash is cached after the first use
  (void)first;
  const std::string expected = R"({"pid":)" + std::to_string(::getpid()) + R"(,"generation":43,"exe_hash":")" +
                               running_exe_hash().value() + "\"}";
  EXPECT_EQ(test::read_file(ready_path()), expected);
  const ReadyView view = read_ready(ready_path());
  EXPECT_EQ(view.generation, 43u);
  EXPECT_EQ(view.exe_hash, running_exe_hash());
}

TEST_F(BrainHome, ReadReadyTakesWhatItCanRead) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::optional<std::uint64_t> generation;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {R"({"exe_hash":"ff","generation":9,"pid":1})", 9, "ff"},  // any key order
      {R"({"generation":"9","exe_hash":7})", std::nullopt, std::nullopt},
      {R"({"generation":-1})", std::nullopt, std::nullopt},
      {R"({"pid":1,"generation":4})", 4, std::nullopt},
      {R"([4])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    std::error_code ec;
    fs::remove(ready_path(), ec);
    if (c.text) test::write_file(ready_path(), *c.text);
    const ReadyView view = read_ready(ready_path());
    EXPECT_EQ(view.generation, c.generation);
    EXPECT_EQ(view.exe_hash, c.hash);
  }
}

// ---- Connecting ----

TEST_F(BrainHome, ConnectWithNoAttemptSaysSo) {
  auto client = connect_broker(test::kTestSocket, 0);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "brain could not connect to broker");
}

TEST_F(BrainHome, BrokerThatNeverListensEndsTheBrainWithoutAMarker) {
  emit::Capture capture;
  BrainOptions options{.socket_name = test::kTestSocket, .connect_attempts = 3, .connect_pause = 1ms,
                       .persist_stderr = false};
  const brain::Error ended = brain_main(0, StartReason::Cold, options);
  EXPECT_FALSE(ended.text().empty());
  EXPECT_FALSE(fs::exists(ready_path()));
  EXPECT_EQ(capture.text(), "");  // nothing was started, so nothing was said
}

// ---- The brain's main against a broker stand-in ----

// Answers the three requests a brain sends, on the one connection it opens.
class MiniBroker {
 public:
  MiniBroker(bool accept_image, std::vector<std::uint64_t> sessions)
      : accept_image_(accept_image), sessions_(std::move(sessions)) {
    listener_.emplace(std::move(transport::listen(test::kTestSocket).value()));
    server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~MiniBroker() { drop(); }

  // Later "net-status" answers report a network for `node`.
  void enable_net(std::string node) {
    std::lock_guard lock(mu_);
    node_ = std::move(node);
  }
  // Ends the connection: the brain's next request fails.
  void drop() {
    server_.request_stop();
    std::lock_guard lock(mu_);
    if (stream_) stream_->shutdown();
  }
  std::size_t count(std::string_view kind) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), kind));
  }

 private:
  void serve(std::stop_token stop) {
    std::optional<localsock::Stream> accepted;
    while (!stop.stop_requested() && !accepted) {
      if (auto s = listener_->accept(20ms)) accepted.emplace(std::move(*s));
    }
    if (!accepted || !transport::transport_hello_accept(*accepted, frame::Role::Brain)) return;
    localsock::Stream stream = accepted->clone();
    {
      std::lock_guard lock(mu_);
      stream_.emplace(std::move(*accepted));
      if (stop.stop_requested()) stream_->shutdown();
    }
    while (auto request = codec::read_frame(stream)) {
      std::optional<frame::Envelope> answer;
      std::lock_guard lock(mu_);
      kinds_.push_back(request->kind);
      if (request->kind == catalogue::kind::coordinator_image_announce) {
        answer = catalogue::envelope(catalogue::kind::coordinator_image_announce_reply,
                               catalogue::CoordinatorImageAnnounceReply{accept_image_});
      } else if (request->kind == catalogue::kind::sessions) {
        catalogue::SessionsReply reply;
        for (std::uint64_t id : sessions_) reply.sessions.push_back(catalogue::SessionInfo{.session_id = id});
        answer = catalogue::envelope(catalogue::kind::sessions_reply, reply);
      } else if (request->kind == catalogue::kind::net_status) {
        answer = catalogue::envelope(catalogue::kind::net_status_reply,
                               catalogue::NetStatusReply{.enabled = node_.has_value(), .node_id_hex = node_});
      }
      if (answer) (void)codec::write_frame(stream, *answer);
    }
  }

  const bool accept_image_;
  const std::vector<std::uint64_t> sessions_;
  std::optional<localsock::Listener> listener_;
  std::mutex mu_;
  std::optional<std::string> node_;           // guarded by mu_
  std::vector<std::string> kinds_;            // guarded by mu_
  std::optional<localsock::Stream> stream_;   // guarded by mu_
  std::jthread server_;
};

class BrainMain : public BrainHome {
 protected:
  // Runs the brain on a thread of its own; its error lands in `ended_`.
  void run(std::uint64_t generation, StartReason reason) {
    brain_ = std::jthread([this, generation, reason] {
      BrainOptions options{.socket_name = test::kTestSocket, .watch_interval = 10ms, .persist_stderr = false};
      brain::Error e = brain_main(generation, reason, options);
      std::lock_guard lock(mu_);
      ended_ = std::move(e);
    });
  }
  std::optional<brain::Error> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool has_line(const std::string& line) {
    const auto lines = capture_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t lines_starting(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& l : capture_.lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  emit::Capture capture_;
  std::mutex mu_;
  std::optional<brain::Error> ended_;  // guarded by mu_
  std::jthread brain_;
};

TEST_F(BrainMain, StartsUpWritesItsMarkerAndEndsWhenTheBrokerGoes) {
  MiniBroker broker(true, {3, 7});
  run(5, StartReason::Update);
  ASSERT_TRUE(test::wait_until([&] { return broker.count(catalogue::kind::net_status) >= 2; }));
  EXPECT_EQ(broker.count(catalogue::kind::coordinator_image_announce), 1u);
  EXPECT_EQ(read_ready(ready_path()).generation, 5u);
  EXPECT_TRUE(has_line("BRAIN_UP: connected to broker " + std::string(test::kTestSocket) + " (pid " +
                       std::to_string(::getpid()) + ", generation 5, start-reason update)"));
  EXPECT_TRUE(has_line("BRAIN_RESUMED: re-established 2 session cursor(s): [3, 7]"));
  EXPECT_EQ(lines_starting("BRAIN_PHASE:announce done in "), 1u);
  EXPECT_EQ(lines_starting("BRAIN_PHASE:resume done in "), 1u);
  EXPECT_EQ(lines_starting("BRAIN_PHASE:ready written in "), 1u);
  EXPECT_EQ(lines_starting("BRAIN_LOOP_UNAVAILABLE: "), 4u);
  EXPECT_EQ(lines_starting("BRAIN_IMAGE_"), 0u);

  // The marker is rewritten on every pass: a removed one comes back.
  fs::remove(ready_path());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready_path()); }));

  // The network consumers are asked for once, on the first enabled pass.
  EXPECT_EQ(lines_starting("BRAIN_NET_CONSUMERS_"), 0u);
  broker.enable_net("ab12");
  ASSERT_TRUE(test::wait_until([&] { return lines_starting("BRAIN_NET_CONSUMERS_") == 1; }));
  const std::size_t seen = broker.count(catalogue::kind::net_status);
  ASSERT_TRUE(test::wait_until([&] { return broker.count(catalogue::kind::net_status) >= seen + 3; }));
  EXPECT_EQ(lines_starting("BRAIN_NET_CONSUMERS_UNAVAILABLE: net enabled (node ab12) — "), 1u);

  broker.drop();
  ASSERT_TRUE(test::wait_until([&] { return ended().has_value(); }));
  EXPECT_EQ(lines_starting("BRAIN_BROKER_LOST: "), 1u);
  EXPECT_TRUE(capture_.lines().back().ends_with(" — exiting for supervised respawn")) << capture_.text();
}

TEST_F(BrainMain, UnrecordedImageAndNoSessionsStillBringTheBrainUp) {
  MiniBroker broker(false, {});
  run(9, StartReason::Cold);
  ASSERT_TRUE(test::wait_until([&] { return broker.count(catalogue::kind::net_status) >= 1; }));
  EXPECT_TRUE(has_line(
      "BRAIN_IMAGE_UNRECORDED: broker did not record this brain's image for generation 9 — `daemon status` will "
      "report the coordinator image as not reported"));
  EXPECT_EQ(lines_starting("BRAIN_RESUMED"), 0u);
  EXPECT_EQ(lines_starting("BRAIN_PHASE:resume done in "), 1u);
  EXPECT_EQ(read_ready(ready_path()).generation, 9u);
  broker.drop();
  ASSERT_TRUE(test::wait_until([&] { return ended().has_value(); }));
}

}  // namespace
}  // namespace kiv::brainproc

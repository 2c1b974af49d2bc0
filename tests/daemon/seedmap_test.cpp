// The seed socket: server and clients over a real socket in a private
// runtime directory, the stop protocol against real and misbehaving peers.
#include "daemon/seedmap.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/thread.hpp"
#include "daemon/transport.hpp"
#include "daemon/wire.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using frame::Envelope;
using seed::Seed;

constexpr const char* kSeedSocket = "kiv-daemon-seed-00000000000000bb.sock";

// A seed map served on its own thread; stopped (over the socket) at the end.
class SeedServer {
 public:
  SeedServer() : store_(seedmap::seed_map_new()) {
    thread_ = spawn("seed-test", [this] { result_ = seedmap::seedmap_serve(kSeedSocket, store_); });
    EXPECT_TRUE(wait_until([] { return seedmap::seedmap_ping(kSeedSocket).has_value(); }));
  }
  ~SeedServer() {
    if (!stopped_) (void)seedmap::seedmap_stop(kSeedSocket);
    thread_.join();
  }
  void stopped() { stopped_ = true; }
  seedmap::SeedMap& store() { return *store_; }

 private:
  std::shared_ptr<seedmap::SeedMap> store_;
  std::jthread thread_;
  std::expected<void, seedmap::Error> result_;
  bool stopped_ = false;
};

// A raw client connection that has said hello.
localsock::Stream hello_conn() {
  auto c = transport::connect(kSeedSocket);
  EXPECT_TRUE(c);
  EXPECT_TRUE(transport::transport_hello_connect(*c, frame::Role::Brain));
  c->set_read_timeout(10s);
  return std::move(*c);
}

Envelope ask(localsock::Stream& c, const std::string& kind, frame::Json payload = nullptr) {
  EXPECT_TRUE(codec::write_frame(c, Envelope::make(kind, std::move(payload))));
  auto r = codec::read_frame(c);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : Envelope{};
}

Seed seed_of(std::uint32_t pid, std::string session, std::optional<std::string> cwd = std::nullopt) {
  return Seed{pid, std::move(session), std::move(cwd), "1700000000"};
}

class SeedMapTest : public WireTest {};

TEST_F(SeedMapTest, PutReplacesAndTakeRemoves) {
  SeedServer server;
  ASSERT_TRUE(seedmap::seed_put(kSeedSocket, seed_of(7, "first")));
  ASSERT_TRUE(seedmap::seed_put(kSeedSocket, seed_of(7, "second", "/w")));
  auto taken = seedmap::seed_take(kSeedSocket, 7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, seed_of(7, "second", "/w"));
  auto again = seedmap::seed_take(kSeedSocket, 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

TEST_F(SeedMapTest, RepliesCarryTheSeedAsStored) {
  SeedServer server;
  auto c = hello_conn();
  auto put = ask(c, "seed_put", rec::to_json(seed_of(9, "s")));
  EXPECT_EQ(put.kind, "seed_result");
  EXPECT_EQ(put.payload.dump(), R"({"seed":{"parent_pid":9,"session_id":"s","created":"1700000000"}})");
  auto never = ask(c, "seed_take", rec::to_json(seedmap::TakeReq{12345}));
  EXPECT_EQ(never.kind, "seed_result");
  EXPECT_EQ(never.payload.dump(), "{}");
}

TEST_F(SeedMapTest, OneConnectionCarriesRequestsInOrderAndSkipsUnknownKinds) {
  SeedServer server;
  auto c = hello_conn();
  EXPECT_EQ(ask(c, "ping").kind, "pong");
  // No reply to a second hello or an unknown kind; the next request is still answered.
  ASSERT_TRUE(codec::write_frame(c, Envelope::make("hello", nullptr)));
  ASSERT_TRUE(codec::write_frame(c, Envelope::make("no-such-kind", nullptr)));
  EXPECT_EQ(ask(c, "seed_put", rec::to_json(seed_of(1, "a"))).kind, "seed_result");
  EXPECT_EQ(ask(c, "seed_take", rec::to_json(seedmap::TakeReq{1})).kind, "seed_result");
}

TEST_F(SeedMapTest, UndecodablePayloadEndsTheConnectionAndStoresNothing) {
  SeedServer server;
  auto c = hello_conn();
  ASSERT_TRUE(codec::write_frame(c, Envelope::make("seed_put", frame::Json{{"parent_pid", 3}, {"session_id", "x"}})));
  EXPECT_FALSE(codec::read_frame(c));
  EXPECT_EQ(server.store().take(3), std::nullopt);
}

TEST_F(SeedMapTest, ConnectionWithoutHelloGetsNoReply) {
  SeedServer server;
  auto c = transport::connect(kSeedSocket);
  ASSERT_TRUE(c);
  c->set_read_timeout(10s);
  ASSERT_TRUE(codec::write_frame(*c, Envelope::make("ping", nullptr)));
  EXPECT_FALSE(codec::read_frame(*c));
}

TEST_F(SeedMapTest, ServeRequestWithoutAHostEndsTheConnection) {
  SeedServer server;
  auto c = hello_conn();
  ASSERT_TRUE(codec::write_frame(c, Envelope::make("serve_request", frame::Json::object())));
  EXPECT_FALSE(codec::read_frame(c));
}

TEST_F(SeedMapTest, StopEndsTheLoopAndTheNameGoes) {
  SeedServer server;
  ASSERT_TRUE(seedmap::seedmap_stop(kSeedSocket));
  server.stopped();
  auto ping = seedmap::seedmap_ping(kSeedSocket);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().kind, codec::Kind::TimedOut);
}

TEST_F(SeedMapTest, PingWithoutADaemonFailsAtOnce) {
  auto started = std::chrono::steady_clock::now();
  auto ping = seedmap::seedmap_ping(kSeedSocket);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, codec::Kind::NotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A peer that answers every request with one fixed kind.
class FixedPeer {
 public:
  explicit FixedPeer(std::string kind) : listener_(std::move(*transport::listen(kSeedSocket))) {
    thread_ = spawn("fixed-peer", [this, kind = std::move(kind)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto c = listener_.accept(50ms);
        if (!c) continue;
        if (!transport::transport_hello_accept(*c, frame::Role::Brain)) continue;
        while (auto env = codec::read_frame(*c)) {
          if (!codec::write_frame(*c, Envelope::make(kind, nullptr))) break;
        }
      }
    });
  }

 private:
  localsock::Listener listener_;
  std::jthread thread_;
};

TEST_F(SeedMapTest, PingAnsweredWithAnotherKindIsNotAlive) {
  FixedPeer peer("pang");
  auto ping = seedmap::seedmap_ping(kSeedSocket);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, codec::Kind::InvalidData);
  EXPECT_EQ(ping.error().text(), "expected pong");
}

TEST_F(SeedMapTest, StopAnsweredWithPongIsRefusedWithoutPings) {
  FixedPeer peer("pong");
  auto stop = seedmap::seedmap_stop(kSeedSocket);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "expected stopping ack");
}

TEST_F(SeedMapTest, PingAnsweredOtherThanPongCountsAsFallenSilent) {
  FixedPeer peer("stopping");  // acknowledges the stop, then answers pings with the same kind
  EXPECT_TRUE(seedmap::seedmap_stop(kSeedSocket));
}

TEST_F(SeedMapTest, StopBarrierWhileStillAnsweringPong) {
  // Acknowledge once, then keep answering pings with pong.
  auto listener = std::move(*transport::listen(kSeedSocket));
  std::jthread peer = spawn("pong-peer", [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto c = listener.accept(50ms);
      if (!c || !transport::transport_hello_accept(*c, frame::Role::Brain)) continue;
      while (auto env = codec::read_frame(*c)) {
        if (!codec::write_frame(*c, Envelope::make(env->kind == "stop" ? "stopping" : "pong", nullptr))) break;
      }
    }
  });
  auto started = std::chrono::steady_clock::now();
  auto stop = seedmap::seedmap_stop(kSeedSocket);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, codec::Kind::TimedOut);
  EXPECT_EQ(stop.error().text(), "daemon acked stopping but kept answering past the stop barrier");
  EXPECT_GE(std::chrono::steady_clock::now() - started, seedmap::kStopBarrier);
}

TEST_F(SeedMapTest, BoundedCallsReportTheirOwnTimeouts) {
  // A listener that never accepts: the connection waits in its backlog and no
  // hello is ever read, so the ping's reply never comes.
  auto listener = std::move(*transport::listen(kSeedSocket));
  auto ping = seedmap::ping_bounded(kSeedSocket, 100ms);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, codec::Kind::TimedOut);
  EXPECT_EQ(ping.error().text(), "seed ping exceeded the stop-barrier bound (busy-name teardown window)");
}

// The daemon ends through its seed loop when another serving loop has died.
TEST_F(SeedMapTest, AskedEndStopsServingWithAnError) {
  std::stop_source end;
  std::expected<void, seedmap::Error> result;
  std::jthread thread = spawn("seed-test", [&] {
    result = seedmap::seedmap_serve(kSeedSocket, seedmap::seed_map_new(), {}, end.get_token());
  });
  const bool served = wait_until([] { return seedmap::seedmap_ping(kSeedSocket).has_value(); });
  end.request_stop();
  thread.join();
  ASSERT_TRUE(served);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("Operation canceled"), std::string::npos) << result.error().text();
  EXPECT_FALSE(seedmap::seedmap_ping(kSeedSocket));  // the socket went with the loop
}

}  // namespace
}  // namespace kiv::test

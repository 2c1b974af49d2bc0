#include "daemon/brain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/codec.hpp"
#include "daemon/effect.hpp"
#include "daemon/transport.hpp"
#include "daemon/wire.hpp"
#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::brain {
namespace {

using namespace std::chrono_literals;
using effect::Minter;
using effect::OpId;
using frame::Envelope;
namespace kind = catalogue::kind;

// A broker stand-in on a real local socket. Each accepted connection is
// served on a thread of its own: the hello is checked, every request is
// logged and handed to the test's handler, which may answer on it. The test
// may also write to a connection at any time (a late answer).
class FakeBroker {
 public:
  struct Conn {
    int index = 0;
    localsock::Stream stream;
    std::mutex write_mu;
    std::atomic<bool> closed{false};

    void send(const Envelope& e) {
      std::lock_guard lock(write_mu);
      (void)codec::write_frame(stream, e);
    }
  };
  using Handler = std::function<void(Conn&, const Envelope&)>;

  explicit FakeBroker(Handler handler = {}) : handler_(std::move(handler)) {
    listener_.emplace(std::move(transport::listen(test::kTestSocket).value()));
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto s = listener_->accept(50ms);
        if (!s) continue;
        std::lock_guard lock(mu_);
        auto conn = std::make_shared<Conn>(static_cast<int>(conns_.size()), std::move(*s));
        conns_.push_back(conn);
        servers_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  ~FakeBroker() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> servers;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->stream.shutdown();
      servers.swap(servers_);
    }
  }

  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  std::shared_ptr<Conn> conn(int index) {
    std::lock_guard lock(mu_);
    return conns_.at(static_cast<std::size_t>(index));
  }
  // The requests seen so far: (connection index, envelope).
  std::vector<std::pair<int, Envelope>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool wait_requests(std::size_t n) {
    return test::wait_until([&] { return requests().size() >= n; });
  }

 private:
  void serve(Conn& c) {
    if (!transport::transport_hello_accept(c.stream, frame::Role::Brain)) return;
    while (true) {
      auto env = codec::read_frame(c.stream);
      if (!env) break;
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(c.index, *env);
        h = handler_;
      }
      if (h) h(c, *env);
    }
    c.closed = true;
  }

  std::optional<localsock::Listener> listener_;
  std::mutex mu_;
  Handler handler_;                              // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;     // guarded by mu_
  std::vector<std::pair<int, Envelope>> requests_;  // guarded by mu_
  std::vector<std::jthread> servers_;            // guarded by mu_
  std::jthread acceptor_;
};

Envelope raw(std::string_view k, catalogue::Json payload) { return Envelope::make(std::string(k), std::move(payload)); }

template <class R>
Envelope env(std::string_view k, const R& record) {
  return catalogue::envelope(k, record);
}

Envelope output(std::uint64_t session, std::uint64_t seq, bool sync = false) {
  return sync ? catalogue::output_sync_event(session, seq, "x") : catalogue::output_event(session, seq, "x");
}

class BrainTest : public test::WireTest {
 protected:
  Brain whole() { return Brain::connect(test::kTestSocket).value(); }
  Brain split(std::chrono::milliseconds budget = 10s) {
    return Brain::cold_start_pump(test::kTestSocket, budget, false).value();
  }
};

// ---- Carriers and reading ----

TEST_F(BrainTest, NoBrokerNoClient) {
  auto whole = Brain::connect(test::kTestSocket);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, Error::Kind::Io);
  EXPECT_NE(whole.error().text().find(test::kTestSocket), std::string::npos) << whole.error().text();
  EXPECT_FALSE(Brain::cold_start_pump(test::kTestSocket, 1s, false));
}

TEST_F(BrainTest, AWholeClientRefusesAReadDeadlineAndLeavesTheFrame) {
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope&) { c.send(catalogue::size_event(1, 2, 3)); });
  Brain b = whole();
  ASSERT_TRUE(b.brain_send("ping", nullptr));
  ASSERT_TRUE(broker.wait_requests(1));
  auto refused = b.brain_recv(Clock::now() + 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Unsupported);
  EXPECT_EQ(refused.error().text(),
            "brain IPC read deadline cannot be honored on the blocking (Whole) carrier — it reads the frame inline, so a "
            "timeout would abandon a half-read frame and desync the conn. Build the client with "
            "`Brain::cold_start_pump` (the Split reader-thread carrier), which bounds every read; or pass no deadline "
            "to read unbounded on purpose");
  auto frame = b.brain_recv(std::nullopt);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->kind, "size");
  // A whole client has no budget, so its network requests wait without limit.
  EXPECT_EQ(b.request_deadline(), std::nullopt);
}

TEST_F(BrainTest, ASplitClientTimesOutWithoutLosingTheFrame) {
  FakeBroker broker;
  Brain b = split(2s);
  ASSERT_TRUE(test::wait_until([&] { return broker.connections() == 1; }));
  auto late = b.brain_recv(Clock::now() + 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(late.error().text(), "brain IPC read deadline elapsed");
  broker.conn(0)->send(catalogue::size_event(1, 2, 3));
  auto frame = b.brain_recv(Clock::now() + 5s);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->kind, "size");
  const auto d = b.request_deadline();
  ASSERT_TRUE(d);
  EXPECT_GT(*d, Clock::now() + 1s);
}

TEST_F(BrainTest, WhenTheBrokerClosesTheReaderErrorComesOnceThenTheEnd) {
  FakeBroker broker;
  Brain b = split();
  ASSERT_TRUE(test::wait_until([&] { return broker.connections() == 1; }));
  broker.conn(0)->stream.shutdown();
  auto first = b.brain_recv(std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Error::Kind::UnexpectedEof);
  EXPECT_NE(first.error().text(), "brain IPC reader thread ended (conn closed)");
  auto second = b.brain_recv(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "brain IPC reader thread ended (conn closed)");
}

TEST_F(BrainTest, ReaderLines) {
  FakeBroker broker;
  emit::Capture notices;
  {
    auto b = Brain::cold_start_pump(test::kTestSocket, 1s, true);
    ASSERT_TRUE(b);
    ASSERT_TRUE(test::wait_until([&] { return !notices.lines().empty(); }));
  }
  EXPECT_EQ(notices.lines(), (std::vector<std::string>{"PUMP_IPC_READER: spawned", "PUMP_IPC_READER: exited"}));
}

TEST_F(BrainTest, PumpTraceSwitch) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    ::setenv("KIV_PUMP_TRACE", value, 1);
    EXPECT_EQ(pump_trace_enabled(), on) << value;
  }
  ::unsetenv("KIV_PUMP_TRACE");
  EXPECT_FALSE(pump_trace_enabled());
}

// ---- Sequence rules ----

TEST_F(BrainTest, SingleSessionOutputOrder) {
  FakeBroker broker;
  Brain b = whole();
  ASSERT_TRUE(b.subscribe_from_basic(1, 5, catalogue::AttachIntent::Control, 0, std::nullopt));
  ASSERT_TRUE(broker.wait_requests(1));
  auto c = broker.conn(0);
  for (std::uint64_t seq : {3, 4, 5}) c->send(output(1, seq));
  auto got = b.read_reply();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Output>(*got).seq, 5u);
  EXPECT_EQ(b.next_output_seq(), 6u);
  c->send(output(1, 8));
  auto gap = b.read_reply();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().text(), "output gap: got seq 8 want 6");
  EXPECT_EQ(b.next_output_seq(), 6u);
  c->send(output(1, 8, true));
  got = b.read_reply();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Output>(*got).seq, 8u);
  EXPECT_EQ(std::get<Output>(*got).data, Bytes{'x'});
  EXPECT_EQ(b.next_output_seq(), 9u);
}

TEST_F(BrainTest, SubscribingFromZeroTakesTheFirstNumber) {
  FakeBroker broker;
  Brain b = whole();
  ASSERT_TRUE(b.subscribe_control(1, 0));
  ASSERT_TRUE(broker.wait_requests(1));
  EXPECT_EQ(broker.requests()[0].second.payload.dump(), R"({"session_id":1,"from_seq":0,"intent":"control","gen":0})");
  auto c = broker.conn(0);
  c->send(output(1, 40));
  c->send(output(1, 42));
  EXPECT_EQ(std::get<Output>(b.read_reply().value()).seq, 40u);
  EXPECT_EQ(b.read_reply().error().text(), "output gap: got seq 42 want 41");
}

TEST_F(BrainTest, AdoptedSessionsTrackOutputPerSession) {
  catalogue::SessionsReply reply;
  reply.sessions = {catalogue::SessionInfo{7, "a", 120, std::nullopt, std::nullopt, "", 0},
                    catalogue::SessionInfo{9, "b", 0, std::nullopt, std::nullopt, "", 0}};
  FakeBroker broker([&](FakeBroker::Conn& c, const Envelope& e) {
    if (e.kind == kind::sessions) {
      c.send(output(7, 0));  // an output frame while the list is awaited is dropped
      c.send(env(kind::sessions_reply, reply));
    }
  });
  Brain b = whole();
  EXPECT_EQ(b.adopt_sessions().value(), (std::vector<std::uint64_t>{7, 9}));
  auto c = broker.conn(0);
  for (std::uint64_t seq : {120, 122, 130, 121}) c->send(output(7, seq));
  c->send(output(11, 3));  // another session: its cursor is created
  c->send(output(11, 3));
  c->send(output(9, 0));
  for (std::uint64_t want : {120, 122, 130}) EXPECT_EQ(std::get<Output>(b.read_reply().value()).seq, want);
  auto other = std::get<Output>(b.read_reply().value());
  EXPECT_EQ(other.session_id, 11u);
  auto nine = std::get<Output>(b.read_reply().value());
  EXPECT_EQ(nine.session_id, 9u);
}

TEST_F(BrainTest, StreamAndPresenceOrder) {
  FakeBroker broker;
  Brain b = whole();
  ASSERT_TRUE(b.net_stream_subscribe(4, 0));
  ASSERT_TRUE(b.net_presence_subscribe());
  ASSERT_TRUE(broker.wait_requests(2));
  EXPECT_EQ(broker.requests()[1].second.payload.dump(), R"({"from_seq":18446744073709551615})");
  auto c = broker.conn(0);
  c->send(catalogue::net_stream_data_event(4, 0, "a"));
  c->send(catalogue::net_stream_data_event(4, 0, "a"));
  c->send(catalogue::net_stream_data_event(4, 2, "c"));
  auto data = std::get<StreamData>(b.read_reply().value());
  EXPECT_EQ(data.data, Bytes{'a'});
  EXPECT_EQ(b.read_reply().error().text(), "stream 4 gap: got seq 2 want 1");

  auto presence = [](std::uint64_t seq) {
    return catalogue::net_presence_event(catalogue::NetPresenceEvent{seq, "connected", 1, "ab", std::nullopt, nullptr});
  };
  for (std::uint64_t seq : {5, 4, 6, 8}) c->send(presence(seq));
  EXPECT_EQ(std::get<catalogue::NetPresenceEvent>(b.read_reply().value()).seq, 5u);
  EXPECT_EQ(std::get<catalogue::NetPresenceEvent>(b.read_reply().value()).seq, 6u);
  EXPECT_EQ(b.read_reply().error().text(), "presence gap: got seq 8 want 7");
  // A new subscription accepts whatever number comes first.
  ASSERT_TRUE(b.net_presence_subscribe());
  c->send(presence(2));
  EXPECT_EQ(std::get<catalogue::NetPresenceEvent>(b.read_reply().value()).seq, 2u);
}

// ---- Requests ----

TEST_F(BrainTest, InputWithoutAnActiveSessionWritesNothing) {
  FakeBroker broker;
  Brain b = whole();
  auto r = b.send_input_acked(OpId{1, Minter::Rc}, "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::NotFound);
  EXPECT_EQ(r.error().text(), "no active session");
  EXPECT_EQ(b.resize(1, 1).error().text(), "no active session");
  ASSERT_TRUE(b.session_teardown(std::nullopt, "ep"));
  ASSERT_TRUE(broker.wait_requests(1));
  EXPECT_EQ(broker.requests()[0].second.kind, kind::session_teardown);
}

TEST_F(BrainTest, SpawnAndSpawnFresh) {
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope& e) {
    if (e.kind == kind::spawn) c.send(env(kind::spawned, catalogue::Spawned{7, std::nullopt}));
    if (e.kind == kind::spawn_fresh) {
      c.send(catalogue::size_event(7, 1, 1));  // dropped while waiting
      c.send(env(kind::spawn_conflict, catalogue::SpawnConflict{"ep", 9}));
    }
    if (e.kind == kind::input) c.send(catalogue::applied_event(7, 1, true));
  });
  Brain b = whole();
  catalogue::SpawnReq req;
  req.program = "sh";
  req.endpoint = "ep";
  EXPECT_EQ(b.spawn(req)->session_id, 7u);
  auto fresh = b.spawn_fresh(req);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::get<catalogue::SpawnConflict>(*fresh).session_id, 9u);
  EXPECT_EQ(b.active_session().value(), 7u);
  ASSERT_TRUE(b.send_input_acked(OpId{1, Minter::Shell}, "hi"));
  ASSERT_TRUE(broker.wait_requests(3));
  EXPECT_EQ(broker.requests()[2].second.payload.dump(),
            R"({"session_id":7,"data_b64":"aGk=","op_id":1,"minter":"shell","ack":true})");
  EXPECT_TRUE(std::get<catalogue::AppliedEvent>(b.read_reply().value()).applied_now);
}

TEST_F(BrainTest, AnErrorEndsTheWaitAndAnExitIsDropped) {
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope&) {
    c.send(env(kind::exit, catalogue::ExitEvent{1, 0}));
    c.send(env(kind::error, catalogue::ErrorEvent{"net disabled"}));
  });
  Brain b = whole();
  auto r = b.net_status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Refused);
  EXPECT_EQ(r.error().text(), "net disabled");
}

TEST_F(BrainTest, OlderDaemonTexts) {
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope& e) {
    const std::string msg = "unknown command kind \"" + e.kind + "\"";
    c.send(e.kind == kind::adapter_apply ? raw(kind::error, catalogue::Json::object()) : env(kind::error, catalogue::ErrorEvent{msg}));
  });
  Brain b = whole();
  EXPECT_EQ(b.bring_up("engine", std::nullopt).error().text(),
            "this node's daemon does not know how to bring the engine room up (unknown command kind \"bring-up\") — it "
            "predates the bring-up verb. Restart the daemon onto the current build: `kiv node stop`, then `kiv node "
            "start` (an operator stop is lifted only by an explicit start).");
  EXPECT_EQ(b.seal_enroll("ep", "home", "ab", "hello-kcm-rs256").error().text(),
            "this node's daemon does not know how to enroll an authenticator (unknown command kind \"seal-enroll\") — "
            "it predates the enrollment verb. Restart the daemon onto the current build: `kiv node stop`, then `kiv "
            "node start` (an operator stop is lifted only by an explicit start).");
  EXPECT_EQ(b.seal_ceremony("ep", "home", "statement", std::nullopt).error().text(),
            "this node's daemon does not know how to run a seal ceremony (unknown command kind \"seal-ceremony\") — it "
            "predates the ceremony verb. Restart the daemon onto the current build: `kiv node stop`, then `kiv node "
            "start` (an operator stop is lifted only by an explicit start).");
  EXPECT_EQ(b.stall_evicts().value(), std::nullopt);
  EXPECT_EQ(b.broker_image().value(), std::nullopt);
  EXPECT_EQ(b.coordinator_image().value(), std::nullopt);
  EXPECT_EQ(b.coordinator_image_announce(3).value(), false);
  EXPECT_EQ(b.adapter_apply(catalogue::AdapterApplyReq{"a", "/s", "/i"}).error().text(), "adapter apply failed");
  auto opener = b.net_stream_opener(4);
  ASSERT_FALSE(opener);
  EXPECT_NE(opener.error().text().find("unknown command kind"), std::string::npos);
  EXPECT_EQ(b.sessions().error().text(), "unknown command kind \"sessions\"");
}

TEST_F(BrainTest, ImagesAndControlAnswers) {
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope& e) {
    c.send(catalogue::output_event(1, 0, "x"));  // raw reads never count it
    if (e.kind == kind::broker_image) c.send(env(kind::broker_image_reply, catalogue::BrokerImageReply{"0.67.1"}));
    if (e.kind == kind::coordinator_image) c.send(env(kind::coordinator_image_reply, catalogue::CoordinatorImageReply{}));
    if (e.kind == kind::coordinator_image_announce) {
      EXPECT_EQ(e.payload.dump(), std::string(R"({"version":")") + KIV_VERSION + R"(","generation":3})");
      c.send(env(kind::coordinator_image_announce_reply, catalogue::CoordinatorImageAnnounceReply{true}));
    }
    if (e.kind == kind::stall_evicts) c.send(env(kind::stall_evicts_reply, catalogue::StallEvictsReply{2, 17}));
    if (e.kind == kind::brain_restart) c.send(env(kind::brain_restarted, catalogue::BrainRestarted{true}));
    if (e.kind == kind::adapter_apply) c.send(raw(kind::applied, nullptr));
    if (e.kind == kind::endpoint_input) c.send(raw(kind::endpoint_injected, catalogue::Json{{"endpoint", "ep"}}));
  });
  Brain b = whole();
  EXPECT_EQ(b.broker_image().value(), "0.67.1");
  EXPECT_EQ(b.coordinator_image().value(), std::nullopt);
  EXPECT_EQ(b.coordinator_image_announce(3).value(), true);
  EXPECT_EQ(b.stall_evicts().value(), (std::pair<std::uint64_t, std::uint64_t>{2, 17}));
  EXPECT_EQ(b.brain_restart().value(), true);
  EXPECT_TRUE(b.adapter_apply(catalogue::AdapterApplyReq{"a", "/s", "/i"}));
  auto injected = b.endpoint_input("ep", "hi", false);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, Error::Kind::InvalidData);
  EXPECT_EQ(injected.error().text(), "missing field `delivered`");
}

TEST_F(BrainTest, StreamOpenerPairMeetAndUnsubscribe) {
  int opener_calls = 0;
  FakeBroker broker([&](FakeBroker::Conn& c, const Envelope& e) {
    if (e.kind == kind::net_stream_opener) {
      const char* answers[] = {R"({"stream_id":4,"opener_b64":null})", R"({"stream_id":4,"opener_b64":"AAEC"})",
                               R"({"stream_id":4,"opener_b64":"AAE"})"};
      c.send(raw(kind::net_stream_opener_reply, catalogue::Json::parse(answers[opener_calls++])));
    }
    if (e.kind == kind::pair_meet) c.send(env(kind::met_member, catalogue::MetMember{2, "ab"}));
    if (e.kind == kind::net_stream_unsubscribe) c.send(env(kind::error, catalogue::ErrorEvent{"no"}));
    if (e.kind == kind::net_stream_retire) c.send(env(kind::net_stream_retired, catalogue::NetStreamRetired{4, true}));
  });
  Brain b = whole();
  EXPECT_EQ(b.net_stream_opener(4).value(), std::nullopt);
  EXPECT_EQ(b.net_stream_opener(4).value(), (Bytes{0, 1, 2}));
  EXPECT_EQ(b.net_stream_opener(4).error().text(), "Invalid padding");
  auto met = b.pair_meet("home", false);
  ASSERT_TRUE(met);
  EXPECT_EQ(std::get<catalogue::MetMember>(*met).member_hex, "ab");
  ASSERT_TRUE(b.net_stream_subscribe(4, 0));
  EXPECT_EQ(b.net_stream_unsubscribe(4).error().text(), "no");
  // The cursor is gone all the same: the next data frame of stream 4 is taken at any number.
  EXPECT_EQ(b.net_stream_retire_terminal(4).value(), true);
  broker.conn(0)->send(catalogue::net_stream_data_event(4, 9, "z"));
  EXPECT_EQ(std::get<StreamData>(b.read_reply().value()).seq, 9u);
}

TEST_F(BrainTest, AStreamSendTakesOnlyTheAnswerWithItsOpId) {
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope& e) {
    if (e.kind != kind::net_stream_send) return;
    c.send(env(kind::net_sent, catalogue::NetSent{4, 40, true}));
    c.send(env(kind::net_sent, catalogue::NetSent{4, 41, false}));
  });
  Brain b = whole();
  EXPECT_EQ(b.net_stream_send(4, "x", std::nullopt, false).value(), std::nullopt);  // reads nothing
  auto sent = b.net_stream_send(4, "x", OpId{41, Minter::Pump}, true);
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(*sent);
  EXPECT_EQ((*sent)->op_id, 41u);
  EXPECT_FALSE((*sent)->applied_now);
  ASSERT_TRUE(broker.wait_requests(2));
  EXPECT_EQ(broker.requests()[0].second.payload.dump(), R"({"stream_id":4,"data_b64":"eA==","finish":false})");
  EXPECT_EQ(broker.requests()[1].second.payload.dump(),
            R"({"stream_id":4,"data_b64":"eA==","op_id":41,"minter":"pump","finish":true})");
}

// ---- Late answers ----

TEST_F(BrainTest, ALateDialAnswerIsNotTakenByTheNextDial) {
  // The first connection never answers in time; a later one answers with its own connection id.
  FakeBroker broker([](FakeBroker::Conn& c, const Envelope& e) {
    if (e.kind == kind::net_dial && c.index > 0) {
      c.send(catalogue::net_dialed_event(catalogue::NetDialed{2, "ab", std::nullopt, true, nullptr}));
    }
  });
  Brain b = split(100ms);
  auto first = b.net_dial(catalogue::Json{{"id", "ab"}}, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Error::Kind::TimedOut);
  broker.conn(0)->send(catalogue::net_dialed_event(catalogue::NetDialed{1, "ab", std::nullopt, true, nullptr}));

  auto second = b.net_dial(catalogue::Json{{"id", "ab"}}, std::nullopt);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->conn_id, 2u);
  EXPECT_EQ(broker.connections(), 2u);
  EXPECT_TRUE(test::wait_until([&] { return broker.conn(0)->closed.load(); }));
}

TEST_F(BrainTest, LateAnswersOfTimedOutOpsAreSetAside) {
  std::atomic<bool> answer{false};
  FakeBroker broker([&](FakeBroker::Conn& c, const Envelope& e) {
    if (!answer) return;
    const auto op = e.payload.at("op_id").get<std::uint64_t>();
    if (e.kind == kind::net_stream_send) c.send(env(kind::net_sent, catalogue::NetSent{4, op, true}));
    if (e.kind == kind::net_stream_open) c.send(env(kind::net_stream_opened, catalogue::NetStreamOpened{5, 1, op, true}));
  });
  Brain b = split(100ms);
  ASSERT_EQ(b.net_stream_send(4, "x", OpId{41, Minter::Pump}, false).error().kind, Error::Kind::TimedOut);
  ASSERT_EQ(b.net_stream_open(1, OpId{7, Minter::Pump}).error().kind, Error::Kind::TimedOut);
  auto c = broker.conn(0);
  c->send(env(kind::net_sent, catalogue::NetSent{4, 41, true}));
  c->send(env(kind::error, catalogue::ErrorEvent{"net-stream-open failed: peer gone"}));
  answer = true;

  auto sent = b.net_stream_send(4, "y", OpId{42, Minter::Pump}, false);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ((*sent)->op_id, 42u);
  auto opened = b.net_stream_open(1, OpId{8, Minter::Pump});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->op_id, 8u);
  EXPECT_EQ(broker.connections(), 1u);  // matched by op id: the connection and its subscriptions stay
}

// ---- The fresh-op retry against a restarted broker ----

TEST_F(BrainTest, ADialRepeatedAfterABrokerRestartIsRetriedWithAFreshOp) {
  const auto log = tmp_.path() / "daemon-effects.log";
  // A broker whose op-to-connection records live as long as it does.
  auto dialing = [&log] {
    return [ledger = std::shared_ptr<effect::EffectLedger>(std::move(*effect::EffectLedger::open(log))),
            conns = std::make_shared<std::map<std::uint64_t, std::uint64_t>>()](FakeBroker::Conn& c,
                                                                               const Envelope& e) {
      auto req = catalogue::read<catalogue::NetDialReq>(e.payload).value();
      const effect::EffectKey key{0, *req.op_id, req.minter.value_or(Minter::Legacy)};
      auto applied = ledger->apply(key, effect::EffectKind::NetDial, [&]() -> std::expected<void, effect::Error> {
        (*conns)[*req.op_id] = 100 + *req.op_id;
        return {};
      });
      auto conn = conns->find(*req.op_id);
      if (conn == conns->end()) {
        c.send(env(kind::error, catalogue::ErrorEvent{std::string(effect::dial_replay_refusal)}));
        return;
      }
      c.send(catalogue::net_dialed_event(catalogue::NetDialed{conn->second, "ab", req.op_id, *applied, nullptr}));
    };
  };
  std::uint64_t next = 5;
  auto mint = [&]() -> std::expected<OpId, effect::Error> { return effect::minted_op_id(Minter::Cli, next++); };
  auto dial_with = [](Brain& b) {
    return [&b](OpId op) -> std::expected<catalogue::NetDialed, effect::Error> {
      auto d = b.net_dial(catalogue::Json{{"id", "ab"}}, op);
      if (!d) return std::unexpected(effect::Error{d.error().text()});
      return std::move(*d);
    };
  };
  {
    FakeBroker before(dialing());
    Brain b = whole();
    EXPECT_EQ(b.net_dial(catalogue::Json{{"id", "ab"}}, OpId{5, Minter::Cli})->conn_id, 105u);
  }
  FakeBroker after(dialing());
  Brain b = whole();
  auto refused = b.net_dial(catalogue::Json{{"id", "ab"}}, OpId{5, Minter::Cli});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), effect::dial_replay_refusal);
  auto dialed = effect::retry_with_fresh_op(mint, dial_with(b));
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_EQ(dialed->conn_id, 106u);
  EXPECT_TRUE(dialed->applied_now);
}

}  // namespace
}  // namespace kiv::brain

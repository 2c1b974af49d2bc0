#include "msg/listener.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "msg/msg_fixture.hpp"
#include "msg/ready.hpp"
#include "msg/relay.hpp"
#include "store/registry.hpp"
#include "store/sessions.hpp"
#include "support/support.hpp"

namespace kiv::listener {
namespace {

using namespace std::chrono_literals;
using test::MsgHome;

std::expected<ReadyAgent, std::string> reg(std::string_view id) { return register_ready_agent(id, std::nullopt); }

// ---- Registration ----

TEST(ReadyRegistration, WritesRecordMarkerRowAndSessionEntry) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent) << agent.error();
  auto rec = info::read_info_json(h.perch("a"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, "ready_agent");
  EXPECT_TRUE(std::regex_match(rec->session_id, std::regex("sess-[0-9]+-[0-9]+")));
  EXPECT_TRUE(std::filesystem::exists(h.perch("a") / "ready"));
  EXPECT_EQ(registry::agent_address("a", h.root()), agent->listener.address());
  auto log = sessions::read_sessions(h.perch("a"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].session_id, rec->session_id);
  EXPECT_TRUE(ready::is_ready_and_online("a"));
}

TEST(ReadyRegistration, SessionIdComesFromTheEnvironmentAsGiven) {
  MsgHome h;
  test::ScopedEnv sid("DAZ_SESSION_ID", " sid-7 ");
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  EXPECT_EQ(info::read_info_json(h.perch("a"))->session_id, " sid-7 ");
}

struct RefusedId {
  const char* id;
  const char* starts;
};

class ReadyRegistrationRefuses : public ::testing::TestWithParam<RefusedId> {};

TEST_P(ReadyRegistrationRefuses, BeforeCreatingAnything) {
  MsgHome h;
  auto agent = reg(GetParam().id);
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().starts_with(GetParam().starts)) << agent.error();
  EXPECT_FALSE(std::filesystem::exists(h.root() / GetParam().id));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadyRegistrationRefuses,
                         ::testing::Values(RefusedId{"a:b", "endpoint id has a disallowed character"},
                                           RefusedId{"engine-room",
                                                     "'engine-room' is reserved for this node's engine room"}));

TEST(ReadyRegistration, BacklogIsClaimedOnce) {
  MsgHome h;
  h.record("a");
  ASSERT_TRUE(spool::enqueue(h.perch("a"), "b", "waiting"));
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->backlog.size(), 1u);
  EXPECT_EQ(agent->backlog[0], (spool::Message{"b", "waiting"}));
  EXPECT_TRUE(ready::drain_spool(*agent).empty());
  auto rows = h.spool_rows("a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].taken_leg, "relay-backlog");
}

TEST(ReadyRegistration, SecondRegistrationReplacesTheRow) {
  MsgHome h;
  auto first = reg("a");
  auto second = reg("a");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(registry::agent_address("a", h.root()), second->listener.address());
}

TEST(ReadyRegistration, CloseRemovesMarkerAndRowAndDropDoesNotUnregisterAgain) {
  MsgHome h;
  {
    auto first = reg("a");
    ASSERT_TRUE(first);
    ready::close(*first);
    EXPECT_FALSE(std::filesystem::exists(h.perch("a") / "ready"));
    EXPECT_FALSE(registry::agent_address("a", h.root()));
    auto second = reg("a");
    ASSERT_TRUE(second);
    std::string address = second->listener.address();
    { auto dropped = std::move(*first); }
    EXPECT_EQ(registry::agent_address("a", h.root()), address);
  }
  EXPECT_FALSE(registry::agent_address("a", h.root()));
}

// ---- Receiving ----

TEST(ReadyReceive, NoSenderGivesNothingAfterThePoll) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ready::recv(*agent));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kReadyPollTimeout - 10ms);
}

TEST(ReadyReceive, SentMessageArrivesAndTheSenderSeesItHandedOver) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  auto sent = test::send_async("a", "b", "hi", h.root());
  std::optional<wire::MsgFrame> got;
  ASSERT_TRUE(test::wait_until([&] { return (got = ready::recv(*agent)).has_value(); }));
  EXPECT_EQ(*got, (wire::MsgFrame{"b", "hi"}));
  EXPECT_TRUE(sent.get());
}

TEST(ReadyReceive, OversizedFrameIsDroppedAndTheListenerKeepsWorking) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  auto conn = loopsock::connect(agent->listener.address(), 2s);
  ASSERT_TRUE(conn);
  const char header[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_TRUE(conn->write_all(std::as_bytes(std::span(header))));
  EXPECT_FALSE(ready::recv(*agent));
  auto sent = test::send_async("a", "b", "after", h.root());
  std::optional<wire::MsgFrame> got;
  ASSERT_TRUE(test::wait_until([&] { return (got = ready::recv(*agent)).has_value(); }));
  EXPECT_EQ(got->body, "after");
  EXPECT_TRUE(sent.get());
}

TEST(ReadyReceive, SenderThatNeverWritesIsNotWaitedForUnbounded) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  auto silent = loopsock::connect(agent->listener.address(), 2s);
  ASSERT_TRUE(silent);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ready::recv(*agent));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kFrameReadTimeout + 2s);
}

TEST(ListenRelay, BindsWithTheRelayPoll) {
  MsgHome h;
  auto relay = relay::Relay::open("a", h.perch("a"));
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(relay->listener.poll_timeout_ms(), 200);
  EXPECT_EQ(relay->id, "a");
  EXPECT_FALSE(recv_once(relay->listener));
}

TEST(ListenRelay, BadIdIsTheBindsErrorAndLeavesNoRow) {
  MsgHome h;
  auto relay = relay::Relay::open("a b", h.root() / "x");
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error(), bind_with_poll_timeout("a b", 200ms).error());
}

// ---- Direct delivery ----

TEST(DirectDelivery, FailedConnectionDropsTheRowOfAGoneProcessOnly) {
  MsgHome h;
  std::string closed_port;
  {
    auto l = loopsock::bind_loopback();
    closed_port = *l->local_address();
  }
  h.record("t", "online");
  ASSERT_TRUE(registry::register_agent("t", closed_port, test::dead_pid(), h.root()));
  EXPECT_FALSE(send_to_ready_agent("t", "b", "x", h.root()));
  EXPECT_FALSE(registry::agent_address("t", h.root()));

  ASSERT_TRUE(registry::register_agent("t", closed_port, static_cast<std::uint32_t>(::getpid()), h.root()));
  EXPECT_FALSE(send_to_ready_agent("t", "b", "x", h.root()));
  EXPECT_TRUE(registry::agent_address("t", h.root()));
}

TEST(DirectDelivery, NonLoopbackAddressInTheRegistryIsNeverDialled) {
  MsgHome h;
  h.record("t", "online");
  ASSERT_TRUE(registry::register_agent("t", "192.0.2.1:9", static_cast<std::uint32_t>(::getpid()), h.root()));
  EXPECT_FALSE(send_to_ready_agent("t", "b", "x", h.root()));
}

TEST(DirectDelivery, ListenerThatDoesNotAcknowledgeIsNotAHandOver) {
  MsgHome h;
  h.record("t", "online");
  auto mute = loopsock::bind_loopback();  // accepts into its backlog, never reads
  ASSERT_TRUE(registry::register_agent("t", *mute->local_address(), static_cast<std::uint32_t>(::getpid()), h.root()));
  EXPECT_FALSE(send_to_ready_agent("t", "b", "x", h.root()));
}

TEST(DeliverOrQueue, BlankBodyIsEmptyAndNothingIsQueued) {
  MsgHome h;
  h.record("t");
  EXPECT_EQ(deliver_or_queue("t", "b", " \n\t ", h.root(), "default", false), DeliveryResult::Empty);
  EXPECT_TRUE(h.spool_rows("t").empty());
}

TEST(DeliverOrQueue, TargetWithoutRecordOrListenerIsNoPerch) {
  MsgHome h;
  EXPECT_EQ(deliver_or_queue("nobody", "b", "x", h.root(), "default", false), DeliveryResult::NoPerch);
  EXPECT_EQ(deliver_or_queue("../x", "b", "x", h.root(), "default", false), DeliveryResult::NoPerch);
}

TEST(DeliverOrQueue, ActiveOnlyWithoutListenerIsQueuedDeferred) {
  MsgHome h;
  h.record("t");
  EXPECT_EQ(deliver_or_queue("t", "b", "x", h.root(), "active_only", false), DeliveryResult::Queued);
  auto ready_take = spool::pending_ready(h.perch("t"), std::nullopt);
  EXPECT_TRUE(ready_take && ready_take->empty());  // deferred: not for a ready drain
  auto any = spool::first_pending(h.perch("t"), std::nullopt);
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->body, "x");
}

TEST(DeliverOrQueue, DefaultWindowQueuesEvenWithAListener) {
  MsgHome h;
  auto agent = reg("t");
  ASSERT_TRUE(agent);
  EXPECT_EQ(deliver_or_queue("t", "b", "x", h.root(), "default", false), DeliveryResult::Queued);
  auto drained = ready::drain_spool(*agent);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].body, "x");
}

TEST(DeliverOrQueue, ActiveOnlyReachesTheListener) {
  MsgHome h;
  auto agent = reg("t");
  ASSERT_TRUE(agent);
  auto result =
      std::async(std::launch::async, [&] { return deliver_or_queue("t", "b", " x ", h.root(), "active_only", false); });
  std::optional<wire::MsgFrame> got;
  ASSERT_TRUE(test::wait_until([&] { return (got = ready::recv(*agent)).has_value(); }));
  EXPECT_EQ(got->body, "x");
  EXPECT_EQ(result.get(), DeliveryResult::Sent);
}

TEST(DeliverOrQueue, SidecarAttributesAreStrippedBeforeQueueing) {
  MsgHome h;
  h.record("t");
  std::string block = R"(<EVENT type="msg" from="b" trust-warning="w">hi</EVENT>)";
  ASSERT_EQ(deliver_or_queue("t", "b", block, h.root(), "default", false), DeliveryResult::Queued);
  auto taken = spool::pending_ready(h.perch("t"), std::nullopt);
  ASSERT_TRUE(taken && taken->size() == 1);
  EXPECT_EQ((*taken)[0].body, R"(<EVENT type="msg" from="b">hi</EVENT>)");
}

TEST(DeliverOrQueue, SpoolThatCannotBeWrittenIsAnErrorNotQueued) {
  MsgHome h;
  h.record("t");
  std::filesystem::create_directories(h.perch("t") / "spool.db");  // a directory where the database goes
  auto r = deliver_or_queue("t", "b", "x", h.root(), "default", false);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(deliver_or_queue_default("t", "b", "x", h.root()).has_value());
}

TEST(DeliverOrQueue, DefaultFormTriesTheListenerFirst) {
  MsgHome h;
  h.record("t");
  EXPECT_EQ(deliver_or_queue_default("t", "b", "x", h.root()), DeliveryResult::Queued);
  auto agent = reg("u");
  ASSERT_TRUE(agent);
  auto result = std::async(std::launch::async, [&] { return deliver_or_queue_default("u", "b", "y", h.root()); });
  ASSERT_TRUE(test::wait_until([&] { return ready::recv(*agent).has_value(); }));
  EXPECT_EQ(result.get(), DeliveryResult::Sent);
}

TEST(QueueActiveOnly, NeedsARecord) {
  MsgHome h;
  EXPECT_EQ(queue_active_only("t", "b", "x"), DeliveryResult::NoPerch);
  h.record("t");
  EXPECT_EQ(queue_active_only("t", "b", "  "), DeliveryResult::Empty);
  EXPECT_EQ(queue_active_only("t", "b", "x"), DeliveryResult::Queued);
  EXPECT_EQ(h.spool_rows("t").size(), 1u);
}

}  // namespace
}  // namespace kiv::listener

#include "msg/listener.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <span>
#include <vector>

#include "msg/msg_fixture.hpp"
#include "msg/ready.hpp"
#include "msg/relay.hpp"
#include "platform/fd.hpp"
#include "proto/emit.hpp"
#include "store/delivery/registry.hpp"
#include "store/endpoint/sessions.hpp"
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

TEST(ReadyRegistration, BacklogIsHeldOnceAndDeliveredWhenConfirmed) {
  MsgHome h;
  h.record("a");
  ASSERT_TRUE(spool::enqueue(h.perch("a"), "b", "waiting"));
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->backlog.size(), 1u);
  EXPECT_EQ(agent->backlog[0], (spool::MessageRow{1, "b", "waiting"}));
  EXPECT_TRUE(ready::drain_spool(*agent).empty());
  auto rows = h.spool_rows("a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].delivered);  // held by this live process
  EXPECT_EQ(rows[0].taken_leg, "relay-backlog");
  EXPECT_EQ(rows[0].taken_pid, static_cast<std::uint32_t>(::getpid()));
  ready::confirm(*agent, agent->backlog);
  EXPECT_TRUE(spool::hold_ready_rows(h.perch("a"), spool::SpoolClaim::make(spool::SpoolLeg::HookPoll, std::nullopt,
                                                                          test::dead_pid()))
                  ->empty());
  EXPECT_TRUE(h.spool_rows("a")[0].delivered);
}

TEST(ReadyDrain, HeldUntilConfirmedAndGivenBackWhenTheHolderIsGone) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(spool::enqueue(h.perch("a"), "b", "one"));
  auto drained = ready::drain_spool(*agent);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].body, "one");
  EXPECT_TRUE(ready::drain_spool(*agent).empty());  // held by this process: nobody takes it again
  // A holder that is gone: its rows come to the next drain.
  const std::uint32_t gone = test::dead_pid();
  ASSERT_TRUE(spool::enqueue(h.perch("a"), "b", "two"));
  ASSERT_EQ(spool::hold_ready_rows(h.perch("a"), spool::SpoolClaim::make(spool::SpoolLeg::RelayBacklog,
                                                                         std::nullopt, gone))
                ->size(),
            1u);
  auto again = ready::drain_spool(*agent);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].body, "two");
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

// Receives until a frame comes (within the wait's deadline).
std::optional<Received> receive(ReadyAgent& agent) {
  std::optional<Received> got;
  EXPECT_TRUE(test::wait_until([&] { return (got = ready::recv(agent)).has_value(); }));
  return got;
}

TEST(ReadyReceive, SentMessageArrivesAndTheSenderSeesItHandedOverOnceAcknowledged) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  auto sent = test::send_async("a", "b", "hi", h.root());
  auto got = receive(*agent);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame, (wire::MsgFrame{"b", "hi"}));
  EXPECT_NE(sent.wait_for(50ms), std::future_status::ready);  // waits for the acknowledgement
  got->ack();
  EXPECT_TRUE(sent.get());
}

TEST(ReadyReceive, FrameDroppedBeforeItsAcknowledgementStaysWithItsSender) {
  // The receiver died before writing the message out: the sender, told
  // nothing, spools it (DEFERRED, not SENT), so it is not lost.
  MsgHome h;
  auto agent = reg("t");
  ASSERT_TRUE(agent);
  auto result =
      std::async(std::launch::async, [&] { return deliver_or_queue("t", "b", "x", h.root(), "active_only", false); });
  {
    auto got = receive(*agent);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame.body, "x");
  }
  EXPECT_EQ(result.get(), DeliveryResult::Queued);
  auto rows = h.spool_rows("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].delivered);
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
  auto got = receive(*agent);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.body, "after");
  got->ack();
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

// Keeps every descriptor number below a lowered soft limit in use, so the
// next descriptor this process asks for fails with EMFILE; undone when
// destroyed.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, kLowLimit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.emplace_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsExhausted() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  static constexpr rlim_t kLowLimit = 256;
  rlimit old_{};
  std::vector<fd::Fd> held_;
};

TEST(ReadyReceive, AcceptOutOfDescriptorsIsSaidOnceBacksOffAndRecovers) {
  MsgHome h;
  auto agent = reg("a");
  ASSERT_TRUE(agent);
  auto conn = loopsock::connect(agent->listener.address(), 2s);
  ASSERT_TRUE(conn);
  auto frame = wire::encode_msg_frame("b", "waited");
  ASSERT_TRUE(conn->write_all(std::as_bytes(std::span(*frame))));
  {
    emit::Capture notices;
    {
      DescriptorsExhausted full;
      EXPECT_FALSE(ready::recv(*agent));
      EXPECT_FALSE(ready::recv(*agent));
    }
    ASSERT_EQ(notices.lines().size(), 1u) << notices.text();
    EXPECT_TRUE(notices.lines()[0].starts_with("LISTENER_ACCEPT_FAIL:a: accept: ")) << notices.text();
    EXPECT_NE(notices.lines()[0].find("retrying every 100 ms"), std::string::npos);
    auto got = receive(*agent);  // the waiting sender is served once descriptors are free
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame.body, "waited");
    got->ack();
    EXPECT_EQ(notices.lines().size(), 1u);
  }
  conn->set_deadline(loopsock::Clock::now() + 5s);
  EXPECT_TRUE(wire::read_ack(*conn));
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
  auto got = receive(*agent);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.body, "x");
  got->ack();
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
  auto got = receive(*agent);
  ASSERT_TRUE(got);
  got->ack();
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

// Controller and viewer attach, detach, stall eviction and the attach
// fields of info.json.
#include <gtest/gtest.h>

#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/status.hpp"
#include "daemon/host_fixture.hpp"
#include "proto/emit.hpp"

namespace kiv::test {
namespace {

using host::Clock;

int count_lines(const emit::Capture& cap, std::string_view part) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.find(part) != std::string::npos;
  return n;
}

class HostAttach : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    find_ = table();
  }
  // Subscribes `p` and returns the role and by of its "subscribed" reply.
  std::pair<std::string, std::string> sub(Party& p, const frame::Json& payload) {
    auto id = host::handle_subscribe(payload, p.conn, find_);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
    return role_of(p.until("subscribed").back());
  }
  void print(std::initializer_list<std::string_view> chunks) {
    for (auto c : chunks) host::on_pty_output(output(), c);
  }
  host::FindSession find_;
};

TEST_F(HostAttach, ASubscribeWithoutIntentAttachesAsController) {
  auto a = party();
  EXPECT_EQ(sub(a, frame::Json{{"session_id", kSession}, {"from_seq", 0}}).first, "controller");
  EXPECT_TRUE(record().controlled);
  EXPECT_FALSE(record().driven_by.has_value());
}

TEST_F(HostAttach, TakeDisplacesTheController) {
  emit::Capture cap;
  auto a = party();
  auto b = party();
  EXPECT_EQ(sub(a, subscribe(0, "control", "node-a")).first, "controller");
  EXPECT_EQ(record().driven_by, "node-a");
  EXPECT_EQ(sub(b, subscribe(0, "take", "node-b")).first, "took_control");
  auto displaced = a.until("displaced").back();
  EXPECT_EQ(displaced.payload.value("by", ""), "node-b");
  EXPECT_EQ(record().driven_by, "node-b");
  EXPECT_EQ(count_lines(cap, "event=controller-revoked session=7 taken_by=node-b"), 1);
  EXPECT_EQ(count_lines(cap, "event=controller-replaced session=7 new_conn=" + std::to_string(b.conn->id())), 1);
  EXPECT_EQ(count_lines(cap, "SUBSCRIBE_DECISION: session=7 endpoint=alpha by=node-b conn=" +
                                 std::to_string(b.conn->id()) +
                                 " intent=take old_by=node-a old_gen=0 req_gen=0 decision=took"),
            1);
}

TEST_F(HostAttach, ControlAgainstAnotherPartysControllerIsBusy) {
  auto a = party();
  auto b = party();
  sub(a, subscribe(0, "control", "node-a"));
  EXPECT_EQ(sub(b, subscribe(0, "control", "node-b")), (std::pair<std::string, std::string>{"busy_controlled", "node-a"}));
  EXPECT_EQ(host::controller_by(*output().lock()), "node-a");
}

TEST_F(HostAttach, RepeatingTheControllersOwnAttachChangesNothing) {
  emit::Capture cap;
  auto a = party();
  sub(a, subscribe(0, "control", "node-a", 3));
  auto before = output().lock()->controller->writer.finished;
  const auto epoch = output().lock()->attach_epoch->load();
  EXPECT_EQ(sub(a, subscribe(0, "control", "node-a", 3)).first, "controller");
  EXPECT_EQ(output().lock()->controller->writer.finished, before);
  EXPECT_EQ(output().lock()->attach_epoch->load(), epoch);
  EXPECT_EQ(count_lines(cap, "decision=idempotent"), 1);
}

TEST_F(HostAttach, AGenerationDecidesBetweenAttachesOfOneBy) {
  auto a = party();
  auto b = party();
  sub(a, subscribe(0, "control", "node-a", 5));
  EXPECT_EQ(sub(b, subscribe(0, "control", "node-a", 4)), (std::pair<std::string, std::string>{"busy_controlled", "node-a"}));
  EXPECT_EQ(sub(b, subscribe(0, "control", "node-a", 6)).first, "controller");
  EXPECT_EQ(a.until("displaced").back().payload.value("by", ""), "node-a");
  EXPECT_EQ(output().lock()->controller->gen, 6u);
}

TEST_F(HostAttach, AHolderWithoutByIsReplacedByAnyPartyWithOne) {
  emit::Capture cap;
  auto a = party();
  auto b = party();
  sub(a, subscribe(0, "control"));
  EXPECT_EQ(sub(b, subscribe(0, "control", "node-b")).first, "controller");
  EXPECT_EQ(record().driven_by, "node-b");
  EXPECT_EQ(count_lines(cap, "controller-revoked"), 0);
}

TEST_F(HostAttach, TheViewerCapRefusesThe33rdViewerButNotALocalWatcher) {
  auto a = party();
  auto v = party();
  sub(a, subscribe(0, "control", "node-a"));
  for (std::size_t i = 0; i < host::kMaxViewers; ++i) EXPECT_EQ(sub(v, subscribe(0, "viewer")).first, "viewer");
  EXPECT_EQ(record().viewer_count, host::kMaxViewers);
  EXPECT_EQ(sub(v, subscribe(0, "viewer", "node-v")),
            (std::pair<std::string, std::string>{"busy_controlled", "viewer cap reached"}));
  // A control without by that meets another party's controller watches instead.
  EXPECT_EQ(sub(v, subscribe(0, "control")).first, "viewer");
  EXPECT_EQ(record().viewer_count, host::kMaxViewers + 1);
}

TEST_F(HostAttach, ACeremonyCapableControllerIsMarked) {
  auto a = party();
  auto payload = subscribe(0, "control", "node-a");
  payload["seal_ceremony"] = true;
  sub(a, payload);
  EXPECT_TRUE(output().lock()->controller->ceremony_capable);
}

// ---- Backlogs ----

TEST_F(HostAttach, AnAttachInsideTheRingReplaysFromItsSeq) {
  print({"one ", "two ", "three"});
  auto a = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(1, "control", "node-a"), a.conn, find_).has_value());
  // The writer's backlog and the reply may arrive in either order.
  auto frames = without(a.take(3), "subscribed");
  ASSERT_EQ(frames.size(), 2u);
  const Output two = output_of(frames[0]);
  const Output three = output_of(frames[1]);
  EXPECT_EQ(two.seq, 1u);
  EXPECT_EQ(two.bytes, "two ");
  EXPECT_FALSE(two.sync);
  EXPECT_EQ(three.seq, 2u);
  EXPECT_TRUE(wait_until([&] { return output().lock()->resume_seq->load() == 3; }));
}

TEST_F(HostAttach, AnAttachFromZeroGetsOneRepaint) {
  print({"one ", "two"});
  auto v = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "viewer"), v.conn, find_).has_value());
  auto frames = without(v.take(3), "subscribed");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, "size");
  const Output repaint = output_of(frames[1]);
  EXPECT_TRUE(repaint.sync);
  EXPECT_EQ(repaint.seq, 1u);
  EXPECT_EQ(repaint.bytes, output().lock()->screen.repaint());
}

TEST_F(HostAttach, AnAttachFromBeforeTheRingOrTheFloorGetsARepaint) {
  host::OutputState st(1, std::nullopt, 24, 80, 2);
  for (auto c : {"a", "b", "c", "d"}) host::append_output(st, c, Clock::now());  // the ring keeps 2 and 3
  EXPECT_FALSE(host::attach_backlog(st, 2).repaint);
  EXPECT_EQ(host::attach_backlog(st, 2).frames, (std::vector<std::pair<std::uint64_t, std::string>>{{2, "c"}, {3, "d"}}));
  auto lost = host::attach_backlog(st, 1);  // seq 1 has left the ring
  EXPECT_TRUE(lost.repaint);
  ASSERT_EQ(lost.frames.size(), 1u);
  EXPECT_EQ(lost.frames[0].first, 3u);
  st.presentation_floor = 4;
  EXPECT_TRUE(host::attach_backlog(st, 3).repaint);
  EXPECT_FALSE(host::attach_backlog(st, 4).repaint);
  EXPECT_TRUE(host::attach_backlog(st, 4).frames.empty());
}

TEST_F(HostAttach, ASessionThatPrintedNothingGivesAViewerOnlyItsSize) {
  auto v = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "viewer"), v.conn, find_).has_value());
  auto frames = without(v.take(2), "subscribed");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "size");
  EXPECT_EQ(frames[0].payload.value("rows", 0), 24);
  EXPECT_EQ(frames[0].payload.value("cols", 0), 80);
}

// ---- Refusals ----

TEST_F(HostAttach, ABadPayloadAndAnUnknownSessionAreRefused) {
  emit::Capture cap;
  auto a = party();
  auto bad = host::handle_subscribe(frame::Json{{"from_seq", 0}}, a.conn, find_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "bad subscribe payload: missing field `session_id`");
  EXPECT_EQ(count_lines(cap, "SUBSCRIBE_REFUSED: session=- by=- intent=- reason=bad subscribe payload: missing"), 1);

  auto payload = subscribe(0, "control");
  payload["session_id"] = 99;
  auto unknown = host::handle_subscribe(payload, a.conn, find_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "no such session 99");
  EXPECT_EQ(count_lines(cap, "SUBSCRIBE_REFUSED: session=99 by=- intent=control live_sessions=1 reason=no such session 99"),
            1);
}

// ---- Detach ----

TEST_F(HostAttach, UnsubscribeWithoutGenFromTheControllerEmptiesTheSlot) {
  emit::Capture cap;
  auto a = party();
  sub(a, subscribe(0, "control", "node-a"));
  auto found = host::handle_unsubscribe(frame::Json{{"session_id", kSession}}, *a.conn, find_);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_FALSE(output().lock()->controller.has_value());
  EXPECT_FALSE(record().controlled);
  EXPECT_FALSE(record().driven_by.has_value());
  EXPECT_EQ(count_lines(cap, "event=session-detach session=7 was_controller=true viewers_dropped=0"), 1);
}

TEST_F(HostAttach, UnsubscribeNamingAnotherGenLeavesTheControllerAndDropsTheViewers) {
  auto a = party();
  sub(a, subscribe(0, "control", "node-a", 2));
  sub(a, subscribe(0, "viewer", "node-a"));
  ASSERT_TRUE(host::handle_unsubscribe(frame::Json{{"session_id", kSession}, {"gen", 9}}, *a.conn, find_));
  EXPECT_TRUE(output().lock()->controller.has_value());
  EXPECT_TRUE(output().lock()->viewers.empty());
  EXPECT_EQ(record().viewer_count.value_or(0), 0u);
}

TEST_F(HostAttach, OneDetachCoversTheControllerAndTheViewersOfAConnection) {
  emit::Capture cap;
  auto a = party();
  auto other = party();
  sub(a, subscribe(0, "control", "node-a"));
  sub(a, subscribe(0, "viewer", "node-a"));
  sub(a, subscribe(0, "viewer", "node-a"));
  sub(other, subscribe(0, "viewer", "node-o"));
  host::detach_connection(output(), *a.conn);
  EXPECT_EQ(count_lines(cap, "event=session-detach session=7 was_controller=true viewers_dropped=2"), 1);
  EXPECT_EQ(output().lock()->viewers.size(), 1u);
  EXPECT_EQ(record().viewer_count, 1u);
  // A connection that holds nothing leaves no trace.
  auto idle = party();
  host::detach_connection(output(), *idle.conn);
  EXPECT_EQ(count_lines(cap, "session-detach"), 1);
}

TEST_F(HostAttach, UnsubscribingFromAnUnknownSessionIsNoError) {
  emit::Capture cap;
  auto a = party();
  auto found = host::handle_unsubscribe(frame::Json{{"session_id", 99}}, *a.conn, find_);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_EQ(count_lines(cap, "DBG unsubscribe: no session 99"), 1);
  auto bad = host::handle_unsubscribe(frame::Json{{"session_id", "x"}}, *a.conn, find_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("bad unsubscribe payload: "));
}

TEST_F(HostAttach, AControllerStuckInOneWriteIsEvictedByTheNextControlSubscribe) {
  emit::Capture cap;
  auto a = party();
  auto b = party();
  sub(a, subscribe(0, "control", "node-a"));
  const auto before = broker::stall_evict_stats().first;
  output().lock()->controller->write_started->set(Clock::now() - conn::write_bound());
  EXPECT_EQ(sub(b, subscribe(0, "control", "node-b")).first, "controller");
  EXPECT_EQ(broker::stall_evict_stats().first, before + 1);
  EXPECT_EQ(count_lines(cap, "BRAIN_SUBSCRIBER_STALL_EVICT:7 conn=" + std::to_string(a.conn->id()) + " wall_ms="), 1);
  EXPECT_EQ(record().driven_by, "node-b");
}

TEST_F(HostAttach, TheListingReapsAControllerWhoseWriterEndedWithoutTouchingTheRecord) {
  auto a = party();
  sub(a, subscribe(0, "control", "node-a"));
  output().lock()->resume_seq->store(4);
  // The writer ends when its connection fails; a finished writer is what the reap looks for.
  {
    auto st = output().lock();
    track(st->controller->writer);
    st->controller->writer = host::WriterHandle{};
    st->controller->writer.finished->store(true);
  }
  const host::AttachValues values = host::session_attach_values(output());
  EXPECT_FALSE(values.controlled);
  EXPECT_EQ(values.resume_seq, 4u);
  EXPECT_TRUE(record().controlled);  // left for the listing to write
}

TEST_F(HostAttach, TheSummaryListsViewerBysSorted) {
  auto a = party();
  sub(a, subscribe(0, "control", "node-c"));
  sub(a, subscribe(0, "viewer", "node-z"));
  sub(a, subscribe(0, "viewer"));
  sub(a, subscribe(0, "viewer", "node-b"));
  const host::AttachmentSummary s = host::attachment_summary(*output().lock());
  EXPECT_EQ(s.viewer_bys, (std::vector<std::string>{"node-b", "node-z"}));
  EXPECT_TRUE(s.controlled);
  EXPECT_EQ(s.controller_by, "node-c");
  EXPECT_EQ(s.viewer_count, 3u);
}

TEST_F(HostAttach, ASessionWithoutEndpointNeverTouchesARecord) {
  int woken = 0;
  host::SessionOutput anon(host::OutputState(kSession, std::string(), 24, 80));
  auto a = party();
  {
    auto st = anon.lock();
    st->wake_observer = [&] { ++woken; };
    host::broker_attach_controller(*st, a.conn, "node-a", 0, 0);
    track(st->controller->writer);
    host::drop_controller(*st);
  }
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(record().controlled);
  // With an endpoint every publish wakes the observer.
  output().lock()->wake_observer = [&] { ++woken; };
  sub(a, subscribe(0, "control", "node-a"));
  EXPECT_EQ(woken, 1);
  output().lock()->wake_observer = nullptr;
}

}  // namespace
}  // namespace kiv::test

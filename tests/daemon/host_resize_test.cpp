// Resize transitions: held output, the sync repaint, roll-back and the
// "resize" request.
#include <gtest/gtest.h>

#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/resize.hpp"
#include "daemon/host_fixture.hpp"
#include "proto/emit.hpp"

namespace kiv::test {
namespace {

using host::Clock;
using host::ControllerItem;

int count_lines(const emit::Capture& cap, std::string_view part) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.find(part) != std::string::npos;
  return n;
}

frame::Json resize_payload(std::uint16_t rows, std::uint16_t cols) {
  return {{"session_id", kSession}, {"rows", rows}, {"cols", cols}};
}

class HostResize : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    pty_ = std::make_shared<FakePty>();
    find_ = table(nullptr, pty_);
  }
  std::shared_ptr<FakePty> pty_;
  host::FindSession find_;
};

TEST_F(HostResize, OutputDuringATransitionIsRingedButHeldUntilTheSync) {
  auto p = party();
  auto st = output().lock();
  auto items = install_controller(*st, p.conn, std::nullopt);
  auto [viewer, evicted] = install_viewer(*st, p.conn, 16);
  host::append_output(*st, "before", Clock::now());
  ASSERT_TRUE(items.recv_until(Clock::now()).has_value());
  ASSERT_TRUE(viewer.recv_until(Clock::now()).has_value());

  ASSERT_EQ(host::open_transition(*st, 30, 100).value(), (std::pair<std::uint16_t, std::uint16_t>{24, 80}));
  host::append_output(*st, "old size ", Clock::now());
  host::mark_pty_resized(*st);
  host::append_output(*st, "new size", Clock::now());
  EXPECT_EQ(st->next_seq, 3u);
  EXPECT_EQ(st->ring.back().seq, 2u);
  EXPECT_FALSE(items.recv_until(Clock::now()).has_value());
  EXPECT_FALSE(viewer.recv_until(Clock::now()).has_value());
  ASSERT_EQ(st->resize->held.size(), 2u);
  EXPECT_EQ(st->resize->held[0].rows, 24);
  EXPECT_EQ(st->resize->held[1].rows, 30);
  EXPECT_EQ(st->resize->held[1].epoch, 1u);

  host::commit_resize(*st, 30, 100);
  EXPECT_FALSE(st->resize.has_value());
  EXPECT_EQ(st->rows, 30);
  EXPECT_EQ(st->screen.rows(), 30);
  EXPECT_EQ(st->geometry_epoch, 1u);
  EXPECT_EQ(st->presentation_floor, 3u);

  auto size = viewer.recv_until(Clock::now());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(decoded(*size).kind, "size");
  EXPECT_EQ(decoded(*size).payload.value("rows", 0), 30);
  auto sync = viewer.recv_until(Clock::now());
  ASSERT_TRUE(sync.has_value());
  const Output repaint = output_of(*sync);
  EXPECT_TRUE(repaint.sync);
  EXPECT_EQ(repaint.seq, 2u);
  EXPECT_TRUE(repaint.bytes.starts_with(st->screen.repaint()));
  auto item = items.recv_until(Clock::now());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, ControllerItem::Kind::Sync);
  EXPECT_EQ(item->seq, 2u);
  EXPECT_FALSE(items.recv_until(Clock::now()).has_value());  // the controller is not sent "size"
}

TEST_F(HostResize, ASessionThatPrintedNothingGetsOnlySize) {
  auto p = party();
  auto st = output().lock();
  auto [viewer, evicted] = install_viewer(*st, p.conn, 16);
  ASSERT_TRUE(host::open_transition(*st, 10, 40).has_value());
  host::commit_resize(*st, 10, 40);
  EXPECT_EQ(st->presentation_floor, 0u);
  EXPECT_EQ(decoded(*viewer.recv_until(Clock::now())).kind, "size");
  EXPECT_FALSE(viewer.recv_until(Clock::now()).has_value());
}

TEST_F(HostResize, ARolledBackTransitionSyncsHeldOutputWithoutSize) {
  auto p = party();
  auto st = output().lock();
  auto [viewer, evicted] = install_viewer(*st, p.conn, 16);
  ASSERT_TRUE(host::open_transition(*st, 30, 100).has_value());
  host::mark_pty_resized(*st);
  host::append_output(*st, "held", Clock::now());
  host::abort_resize(*st);
  EXPECT_EQ(st->rows, 24);
  EXPECT_EQ(st->cols, 80);
  EXPECT_EQ(st->geometry_epoch, 0u);
  EXPECT_EQ(st->screen.cell(0, 0).ch, U'h');  // replayed at the old size
  auto sync = viewer.recv_until(Clock::now());
  ASSERT_TRUE(sync.has_value());
  EXPECT_TRUE(output_of(*sync).sync);
  EXPECT_EQ(output_of(*sync).seq, 0u);
  EXPECT_FALSE(viewer.recv_until(Clock::now()).has_value());
}

TEST_F(HostResize, AResumeFromBeforeAResizeIsARepaint) {
  auto st = output().lock();
  host::append_output(*st, "a", Clock::now());
  host::append_output(*st, "b", Clock::now());
  ASSERT_TRUE(host::open_transition(*st, 30, 100).has_value());
  host::commit_resize(*st, 30, 100);
  host::append_output(*st, "c", Clock::now());
  EXPECT_TRUE(host::attach_backlog(*st, 1).repaint);
  const host::Backlog replay = host::attach_backlog(*st, 2);
  EXPECT_FALSE(replay.repaint);
  EXPECT_EQ(replay.frames, (std::vector<std::pair<std::uint64_t, std::string>>{{2, "c"}}));
}

TEST_F(HostResize, AFullControllerQueueAtTheSyncIsReportedAndKept) {
  emit::Capture cap;
  auto p = party();
  auto st = output().lock();
  auto items = install_controller(*st, p.conn, std::nullopt);
  host::append_output(*st, "x", Clock::now());
  for (std::size_t i = 1; i < host::kControllerQueueCapacity; ++i) {
    st->controller->sink.offer(ControllerItem{ControllerItem::Kind::Live, i, codec::EncodedFrame(frame::Envelope{})});
  }
  ASSERT_TRUE(host::open_transition(*st, 30, 100).has_value());
  host::commit_resize(*st, 30, 100);
  EXPECT_EQ(count_lines(cap, "RESIZE_SYNC_DROP:7: the controller's live queue was Full"), 1);
  EXPECT_TRUE(st->controller.has_value());
}

TEST_F(HostResize, HeldOutputPastTheHoldIsCountedAndReported) {
  emit::Capture cap;
  auto st = output().lock();
  ASSERT_TRUE(host::open_transition(*st, 30, 100).has_value());
  host::append_output(*st, std::string(host::kHoldCapacity, 'x'), Clock::now());
  host::append_output(*st, "yz", Clock::now());
  EXPECT_EQ(st->resize->held_bytes, host::kHoldCapacity);
  EXPECT_EQ(st->resize->overflow_bytes, 2u);
  EXPECT_EQ(st->ring.size(), 2u);
  host::commit_resize(*st, 30, 100);
  EXPECT_EQ(count_lines(cap, "RESIZE_HOLD_OVERFLOW:7: 2 byte(s) of held output exceeded the 1048576-byte hold"), 1);
}

TEST_F(HostResize, OnlyOneTransitionAtATime) {
  {
    auto st = output().lock();
    ASSERT_TRUE(host::open_transition(*st, 30, 100).has_value());
    auto second = host::open_transition(*st, 40, 120);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "a resize transition is already in flight for this session");
  }
  // Waits its second for the open one, then gives up with the same text.
  auto waited = host::begin_resize(output(), 40, 120);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), host::kResizeInFlight);
  // Once the open one ends, the next begins.
  host::commit_resize(*output().lock(), 30, 100);
  EXPECT_TRUE(host::begin_resize(output(), 40, 120).has_value());
}

// ---- The request ----

TEST_F(HostResize, OnlyTheControllerMayResize) {
  auto v = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "viewer", "node-v"), v.conn, find_).has_value());
  auto refused = host::handle_resize(resize_payload(30, 100), *v.conn, find_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "resize is controller-exclusive: only the interactive controller may resize");
  EXPECT_TRUE(pty_->sizes().empty());
}

TEST_F(HostResize, TheControllersResizeReachesTheConsoleAndTheState) {
  auto a = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "control", "node-a"), a.conn, find_).has_value());
  ASSERT_TRUE(host::handle_resize(resize_payload(30, 100), *a.conn, find_).has_value());
  EXPECT_EQ(pty_->sizes(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{30, 100}}));
  auto st = output().lock();
  EXPECT_EQ(st->rows, 30);
  EXPECT_EQ(st->cols, 100);
  EXPECT_FALSE(st->resize.has_value());
}

TEST_F(HostResize, AConsoleThatRefusesTheSizeFailsTheRequest) {
  auto a = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "control", "node-a"), a.conn, find_).has_value());
  pty_->refuse_resize("console gone");
  auto failed = host::handle_resize(resize_payload(30, 100), *a.conn, find_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "resize failed: console gone");
  auto st = output().lock();
  EXPECT_EQ(st->rows, 24);
  EXPECT_FALSE(st->resize.has_value());
}

TEST_F(HostResize, BadRequestsAreRefused) {
  auto a = party();
  auto bad = host::handle_resize(frame::Json{{"session_id", kSession}, {"rows", 70000}, {"cols", 80}}, *a.conn, find_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("bad resize payload: "));
  auto payload = resize_payload(30, 100);
  payload["session_id"] = 99;
  auto unknown = host::handle_resize(payload, *a.conn, find_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "no such session 99");
}

TEST_F(HostResize, TheWindowSeamHoldsTheCommitBack) {
  ScopedEnv seam("KIV_TEST_RESIZE_WINDOW_MS", "200");
  const auto start = Clock::now();
  host::resize_window_seam();
  EXPECT_GE(Clock::now() - start, 200ms);
}

}  // namespace
}  // namespace kiv::test

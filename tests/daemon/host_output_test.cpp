// The session output path (ring, fan-out, stalls) and the parties' writers.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/host/output.hpp"
#include "daemon/broker/host/writers.hpp"
#include "daemon/broker/status.hpp"
#include "daemon/host_fixture.hpp"
#include "proto/emit.hpp"

namespace kiv::test {
namespace {

using host::Clock;
using host::ControllerItem;

bool has_line(const emit::Capture& cap, std::string_view part) {
  for (const auto& l : cap.lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// The next whole frame on `s` as it came off the wire, length included.
std::string raw_frame(localsock::Stream& s) {
  s.set_read_timeout(10s);
  std::string head(4, '\0');
  auto got = s.read_full(std::as_writable_bytes(std::span(head.data(), head.size())));
  if (!got || *got != head.size()) return "<no frame>";
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  std::string body((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3], '\0');
  got = s.read_full(std::as_writable_bytes(std::span(body.data(), body.size())));
  if (!got || *got != body.size()) return "<cut short>";
  return head + body;
}

// What a frame of `env` must be on the wire: the 4-byte big-endian length of
// its compact JSON, then the JSON.
std::string wire_of(const frame::Envelope& env) {
  const std::string body = frame::envelope_to_json(env);
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

TEST(HostRing, TheFirstChunkIsSeqZeroAndTheRingKeepsTheLatest4096) {
  host::OutputState st(1, std::nullopt, 24, 80);
  const auto now = Clock::now();
  host::append_output(st, "first", now);
  ASSERT_EQ(st.ring.size(), 1u);
  EXPECT_EQ(st.ring.front().seq, 0u);
  EXPECT_EQ(st.ring.front().bytes, "first");
  for (int i = 1; i < 4097; ++i) host::append_output(st, "x", now);
  EXPECT_EQ(host::next_seq_of(st), 4097u);
  EXPECT_EQ(st.ring.size(), 4096u);
  EXPECT_EQ(st.ring.front().seq, 1u);
  EXPECT_EQ(st.ring.back().seq, 4096u);
}

TEST(HostRing, TheCursorIsTheScreenModelsOneBased) {
  host::SessionOutput out(host::OutputState(1, std::nullopt, 24, 80));
  host::on_pty_output(out, "ab\r\ncde");
  EXPECT_EQ(host::cursor_position(out), (std::pair<std::uint16_t, std::uint16_t>{2, 4}));
}

TEST(HostOutputFrame, IsTheRecordWritersFrameOfTheOutputEvent) {
  struct Case {
    std::uint64_t session_id;
    std::uint64_t seq;
    std::string bytes;
    bool sync;
  };
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const Case cases[] = {
      {7, 0, "", false},
      {7, 1, "a", true},
      {1, 2, "\x1b[1mbold\x1b[0m\r\n\"quoted\" \\ /slash/", false},
      {~0ull, ~0ull, every_byte, false},
      {42, 9, std::string(8192, 'z') + every_byte, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    const auto envelope = c.sync ? catalogue::output_sync_event(c.session_id, c.seq, c.bytes)
                                 : catalogue::output_event(c.session_id, c.seq, c.bytes);
    const codec::EncodedFrame want(envelope);
    const codec::EncodedFrame got = host::output_frame(c.session_id, c.seq, c.bytes, c.sync);
    EXPECT_EQ(got.body(), want.body());
    EXPECT_TRUE(std::ranges::equal(got.wire(), want.wire()));
  }
}

class HostOutput : public HostTest {};

TEST_F(HostOutput, AViewerWhoseQueueIsFullIsEvictedByTheNextFrame) {
  auto p = party();
  auto st = output().lock();
  auto [items, evicted] = install_viewer(*st, p.conn, host::kViewerQueueCapacity);
  host::publish_viewer_count(*st);
  EXPECT_EQ(record().viewer_count, 1u);

  for (std::size_t i = 0; i < host::kViewerQueueCapacity; ++i) host::append_output(*st, "x", Clock::now());
  EXPECT_EQ(st->viewers.size(), 1u);
  EXPECT_FALSE(evicted->load());

  host::append_output(*st, "y", Clock::now());
  EXPECT_TRUE(st->viewers.empty());
  EXPECT_TRUE(evicted->load());
  EXPECT_EQ(record().viewer_count.value_or(0), 0u);
  // It keeps the frames it took, numbered from 0, then its queue ends.
  std::uint64_t n = 0;
  while (auto env = items.recv()) EXPECT_EQ(output_of(*env).seq, n++);
  EXPECT_EQ(n, host::kViewerQueueCapacity);
}

TEST_F(HostOutput, AControllerWhoseQueueStaysFullIsDroppedAtFiveSeconds) {
  auto p = party();
  auto st = output().lock();
  auto items = install_controller(*st, p.conn, "rc-node");
  EXPECT_TRUE(record().controlled);
  EXPECT_EQ(record().driven_by, "rc-node");

  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < host::kControllerQueueCapacity; ++i) {
    EXPECT_FALSE(host::append_output(*st, "x", t0).stalled);
  }
  auto r = host::append_output(*st, "missed", t0 + host::kControllerStallLimit - 1ms);
  EXPECT_FALSE(r.stalled);
  ASSERT_TRUE(st->controller.has_value());

  r = host::append_output(*st, "missed too", t0 + host::kControllerStallLimit);
  EXPECT_TRUE(r.stalled);
  host::wake_stalled(*st, r.epoch);
  EXPECT_FALSE(st->controller.has_value());
  EXPECT_FALSE(record().controlled);
  EXPECT_FALSE(record().driven_by.has_value());
}

TEST_F(HostOutput, AControllerWhoseWriterEndedIsDroppedByTheNextChunk) {
  auto p = party();
  auto st = output().lock();
  auto items = install_controller(*st, p.conn, std::nullopt);
  items.close();
  auto r = host::append_output(*st, "x", Clock::now());
  EXPECT_TRUE(r.stalled);
  host::wake_stalled(*st, r.epoch);
  EXPECT_FALSE(st->controller.has_value());
  EXPECT_FALSE(record().controlled);
}

TEST_F(HostOutput, AStallSeenBeforeANewerAttachLeavesTheNewControllerAlone) {
  auto p = party();
  auto st = output().lock();
  auto items = install_controller(*st, p.conn, std::nullopt);
  items.close();
  auto r = host::append_output(*st, "x", Clock::now());
  ASSERT_TRUE(r.stalled);
  st->attach_epoch->fetch_add(1);  // a controller attached in between
  host::wake_stalled(*st, r.epoch);
  EXPECT_TRUE(st->controller.has_value());
}

TEST_F(HostOutput, LiveOutputReachesViewersAndTheControllerAndFeedsTheScreen) {
  auto p = party();
  auto st = output().lock();
  auto items = install_controller(*st, p.conn, std::nullopt);
  auto [viewer_items, evicted] = install_viewer(*st, p.conn, 4);

  host::append_output(*st, "hi", Clock::now());
  auto item = items.recv_until(Clock::now());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, ControllerItem::Kind::Live);
  EXPECT_EQ(item->seq, 0u);
  const Output live = output_of(item->wire);
  EXPECT_EQ(live.bytes, "hi");
  EXPECT_FALSE(live.sync);
  auto seen = viewer_items.recv_until(Clock::now());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(output_of(*seen).bytes, "hi");
  EXPECT_EQ(st->screen.cell(0, 1).ch, U'i');
}

TEST_F(HostOutput, EveryPartyReadsTheSameBytesForEachChunk) {
  auto controller = party();
  std::vector<Party> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(party());
  {
    auto st = output().lock();
    host::broker_attach_controller(*st, controller.conn, std::nullopt, 0, 0);
    for (auto& v : viewers) host::attach_viewer(*st, v.conn, 0, std::nullopt);
  }
  track_all();
  const std::vector<std::string> chunks = {"plain", "\x1b[1mbold\x1b[0m\r\n", std::string("\0\xff\"\\\x7f", 5),
                                           std::string(20000, 'z')};
  for (const auto& chunk : chunks) host::on_pty_output(output(), chunk);

  for (auto& v : viewers) EXPECT_EQ(raw_frame(v.client), wire_of(catalogue::size_event(kSession, 24, 80)));
  for (std::uint64_t seq = 0; seq < chunks.size(); ++seq) {
    SCOPED_TRACE(seq);
    const std::string want = wire_of(catalogue::output_event(kSession, seq, chunks[seq]));
    EXPECT_EQ(raw_frame(controller.client), want);
    for (auto& v : viewers) EXPECT_EQ(raw_frame(v.client), want);
  }
}

// ---- Writers ----

class HostWriters : public HostTest {
 protected:
  struct ControllerCells {
    std::shared_ptr<std::atomic<std::uint64_t>> resume = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> epoch = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<host::WriteStartCell> write_started = std::make_shared<host::WriteStartCell>();
    std::shared_ptr<host::RevokedCell> revoked = std::make_shared<host::RevokedCell>();
  };

  host::WriterHandle start_controller(const Party& p, ControllerCells& cells, host::Backlog backlog,
                                        host::QueueReceiver<ControllerItem> items, std::uint64_t epoch = 1) {
    auto w = host::start_writer(
        "test-ctl", [args = host::ControllerWriterArgs{kSession, p.conn, std::move(backlog), std::move(items),
                                                         cells.resume, cells.epoch, epoch, cells.write_started,
                                                         cells.revoked}]() mutable {
          host::controller_writer(std::move(args));
        });
    track(w);
    return w;
  }

  static ControllerItem live(std::uint64_t seq) {
    return {ControllerItem::Kind::Live, seq, codec::EncodedFrame(catalogue::output_event(kSession, seq, "x"))};
  }
};

TEST_F(HostWriters, ResumeSeqAdvancesOnlyFromTheExpectedLiveSeqAndJumpsOnSync) {
  auto p = party();
  ControllerCells cells;
  cells.resume->store(7);
  auto [sink, items] = host::bounded_queue<ControllerItem>(16);
  auto w = start_controller(p, cells, {}, std::move(items));
  for (std::uint64_t seq : {7, 8, 9}) ASSERT_EQ(sink.offer(live(seq)), host::Offer::Taken);
  for (std::uint64_t seq : {7, 8, 9}) EXPECT_EQ(output_of(p.next()).seq, seq);
  EXPECT_TRUE(wait_until([&] { return cells.resume->load() == 10; }));

  ASSERT_EQ(sink.offer(live(12)), host::Offer::Taken);
  EXPECT_EQ(output_of(p.next()).seq, 12u);
  sink.offer(ControllerItem{ControllerItem::Kind::Sync, 20,
                            codec::EncodedFrame(catalogue::output_sync_event(kSession, 20, "s"))});
  EXPECT_TRUE(output_of(p.next()).sync);
  EXPECT_TRUE(wait_until([&] { return cells.resume->load() == 21; }));
  sink = {};
  EXPECT_TRUE(wait_until([&] { return w.done(); }));
  EXPECT_FALSE(cells.write_started->get().has_value());
}

TEST_F(HostWriters, TheBacklogGoesFirstAndMovesResumeSeqPastIt) {
  auto p = party();
  ControllerCells cells;
  auto [sink, items] = host::bounded_queue<ControllerItem>(16);
  host::Backlog backlog{true, {{41, "screen"}}};
  start_controller(p, cells, std::move(backlog), std::move(items));
  const Output first = output_of(p.next());
  EXPECT_EQ(first.seq, 41u);
  EXPECT_EQ(first.bytes, "screen");
  EXPECT_TRUE(first.sync);
  EXPECT_TRUE(wait_until([&] { return cells.resume->load() == 42; }));
}

TEST_F(HostWriters, ARevokedControllerIsToldWhoDisplacedIt) {
  emit::Capture cap;
  auto p = party();
  ControllerCells cells;
  auto [sink, items] = host::bounded_queue<ControllerItem>(16);
  auto w = start_controller(p, cells, {}, std::move(items));
  cells.revoked->set("node-b");
  sink = {};
  auto env = p.next();
  EXPECT_EQ(env.kind, "displaced");
  EXPECT_EQ(env.payload.value("by", ""), "node-b");
  EXPECT_EQ(env.payload.value("session_id", 0u), kSession);
  EXPECT_TRUE(wait_until([&] { return w.done(); }));
  EXPECT_TRUE(has_line(cap, "event=writer-exit role=controller session=7 reason=lease-revoked taken_by=node-b"));
}

TEST_F(HostWriters, AClosedQueueWithoutTakerEndsQuietly) {
  emit::Capture cap;
  auto p = party();
  ControllerCells cells;
  auto [sink, items] = host::bounded_queue<ControllerItem>(16);
  auto w = start_controller(p, cells, {}, std::move(items));
  sink = {};
  EXPECT_TRUE(wait_until([&] { return w.done(); }));
  EXPECT_TRUE(has_line(cap, "event=writer-exit role=controller session=7 reason=channel-closed"));
  p.conn.reset();  // the broker's end closes: the client sees the end, nothing before it
  p.client.set_read_timeout(10s);
  EXPECT_FALSE(codec::read_frame(p.client).has_value());
}

TEST_F(HostWriters, ASupersededBacklogIsNotWritten) {
  emit::Capture cap;
  auto p = party();
  ControllerCells cells;
  cells.epoch->store(2);  // a newer controller attached
  auto [sink, items] = host::bounded_queue<ControllerItem>(16);
  auto w = start_controller(p, cells, host::Backlog{false, {{0, "old"}}}, std::move(items), 1);
  EXPECT_TRUE(wait_until([&] { return w.done(); }));
  EXPECT_TRUE(has_line(cap, "reason=superseded"));
  EXPECT_EQ(cells.resume->load(), 0u);
}

TEST_F(HostWriters, AControllerThatReadsNothingIsStallEvictedOnce) {
  emit::Capture cap;
  auto p = party(200ms);
  ControllerCells cells;
  const auto before = broker::stall_evict_stats().first;
  auto [sink, items] = host::bounded_queue<ControllerItem>(16);
  auto w = start_controller(p, cells, {}, std::move(items));
  // Bigger than any socket buffer: the write cannot finish while nobody reads.
  sink.offer(ControllerItem{ControllerItem::Kind::Live, 0,
                            codec::EncodedFrame(catalogue::output_event(kSession, 0, std::string(4 << 20, 'x')))});
  EXPECT_TRUE(wait_until([&] { return w.done(); }));
  EXPECT_EQ(broker::stall_evict_stats().first, before + 1);
  EXPECT_GT(broker::stall_evict_stats().second, 0u);
  int stall_lines = 0;
  for (const auto& l : cap.lines()) stall_lines += l.starts_with("BRAIN_SUBSCRIBER_STALL_EVICT:7 conn=");
  EXPECT_EQ(stall_lines, 1);
  EXPECT_TRUE(has_line(cap, "role=controller session=7 reason=write-failed kind=TimedOut"));
}

TEST_F(HostWriters, AnEvictedViewerIsToldOnceAClosedOneNothing) {
  for (bool evict : {true, false}) {
    SCOPED_TRACE(evict);
    emit::Capture cap;
    auto p = party();
    auto [sink, items] = host::bounded_queue<codec::EncodedFrame>(4);
    auto evicted = std::make_shared<std::atomic<bool>>(evict);
    auto w = host::start_writer("test-viewer", [args = host::ViewerWriterArgs{kSession, p.conn,
                                                                                   {catalogue::size_event(kSession, 24, 80)},
                                                                                   std::move(items), evicted}]() mutable {
      host::viewer_writer(std::move(args));
    });
    track(w);
    EXPECT_EQ(p.next().kind, "size");
    sink = {};
    EXPECT_TRUE(wait_until([&] { return w.done(); }));
    EXPECT_TRUE(has_line(cap, "event=writer-exit role=viewer session=7 reason=channel-closed"));
    if (evict) {
      EXPECT_EQ(p.next().kind, "viewer_evicted");
    }
    p.conn.reset();
    p.client.set_read_timeout(10s);
    EXPECT_FALSE(codec::read_frame(p.client).has_value());
  }
}

}  // namespace
}  // namespace kiv::test

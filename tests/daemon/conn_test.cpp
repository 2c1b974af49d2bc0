#include "daemon/conn.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "daemon/wire.hpp"
#include "proto/emit.hpp"

namespace kiv::conn {
namespace {

using namespace std::chrono_literals;

frame::Envelope small(std::string kind = "event") { return frame::Envelope::make(std::move(kind), frame::Json(1)); }

// Bigger than any socket buffer, so a write blocks while nobody reads.
frame::Envelope big() { return frame::Envelope::make("event", frame::Json(std::string(2 << 20, 'x'))); }

std::vector<std::string> lines_with(const emit::Capture& cap, std::string_view code) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) {
    if (l.starts_with(code)) out.push_back(l);
  }
  return out;
}

class Conn : public test::WireTest {};

TEST(WriteBound, FromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {std::nullopt, 15'000ms},
      {"250", 250ms},
      {"+250", 250ms},
      {"abc", 15'000ms},
      {"", 15'000ms},
      {"-5", 15'000ms},
      {"25 0", 15'000ms},
      {"0", 0ms},
      {"18446744073709551615", kMaxWriteBound},
      {"18446744073709551616", 15'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(parse_write_bound(c.value), c.bound);
  }
}

TEST(ClockStamp, HasWallAndMonotonicMilliseconds) {
  init_clock();
  EXPECT_TRUE(std::regex_match(clock_stamp(), std::regex("wall_ms=[0-9]+ mono_ms=[0-9]+")));
}

TEST_F(Conn, LabelAndNotes) {
  auto [client, server] = pair();
  auto c = open_conn(std::move(server), 1s);
  EXPECT_TRUE(std::regex_match(conn_label(*c), std::regex("conn=" + std::to_string(c->id()) +
                                                          " role=unattributed wall_ms=[0-9]+ mono_ms=[0-9]+")));
  annotate(*c, "role=brain");
  annotate(*c, "sub=x");
  EXPECT_TRUE(conn_label(*c).starts_with("conn=" + std::to_string(c->id()) + " role=brain sub=x wall_ms="));
}

TEST_F(Conn, NotesCloseWithAnEllipsisPast240Bytes) {
  auto [client, server] = pair();
  auto c = open_conn(std::move(server), 1s);
  const std::string first(200, 'a');
  annotate(*c, first);
  annotate(*c, std::string(39, 'b'));  // 200 + 39 + 1 = 240: still fits
  const std::string fitted = first + " " + std::string(39, 'b');
  EXPECT_NE(conn_label(*c).find(" " + fitted + " wall_ms="), std::string::npos);
  annotate(*c, "c");  // would pass 240
  annotate(*c, "d");  // closed: changes nothing
  EXPECT_NE(conn_label(*c).find(" " + fitted + "… wall_ms="), std::string::npos);
}

TEST_F(Conn, TwoWritersTakeTurnsAndWriteStartIsTracedOnce) {
  auto [client, server] = pair();
  emit::Capture cap;
  auto c = open_conn(std::move(server), 10s);
  std::jthread reader([&client] {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(codec::read_frame(client));
  });
  std::expected<void, Error> a, b;
  {
    std::jthread t1([&] { a = send_bounded(*c, big()); });
    std::jthread t2([&] { b = send_bounded(*c, big()); });
  }
  reader.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  auto starts = lines_with(cap, "CONN_LIFECYCLE: ");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].ends_with(" event=write-start [REQ-CONN-POISON-ATTRIBUTION]"));
}

TEST_F(Conn, PeerThatStopsReadingPoisonsTheConnWithinTheBound) {
  ::setenv("KIV_BRAIN_WRITE_DEADLINE_MS", "200", 1);
  const auto bound = write_bound();
  ::unsetenv("KIV_BRAIN_WRITE_DEADLINE_MS");
  ASSERT_EQ(bound, 200ms);

  auto [client, server] = pair();
  emit::Capture cap;
  auto c = open_conn(std::move(server), bound);
  annotate(*c, "role=brain");
  auto w = send_bounded(*c, big());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, codec::Kind::TimedOut);
  EXPECT_EQ(w.error().text(), "broker conn write exceeded its bound (conn poisoned + aborted)");
  EXPECT_TRUE(c->poisoned());
  EXPECT_TRUE(c->timed_out());

  auto poisoned = lines_with(cap, "CONN_WRITE_POISONED: ");
  ASSERT_EQ(poisoned.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      poisoned[0],
      std::regex("CONN_WRITE_POISONED: conn=[0-9]+ role=brain wall_ms=[0-9]+ mono_ms=[0-9]+ — physical broker conn "
                 "retired: a write exceeded its 200ms bound; in-flight I/O aborted, conn never reused "
                 "\\[REQ-HAZARD-SHAREDSEND-NO-BLOCKING-WRITE-UNDER-LOCK\\]")));
  EXPECT_TRUE(lines_with(cap, "CONN_WRITE_RETIRED:").empty());

  // Retired for good: the next write fails at once, and the peer's end is broken.
  auto again = send_bounded(*c, small());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, codec::Kind::BrokenPipe);
  EXPECT_EQ(again.error().text(), "broker conn poisoned (bounded write retired the physical connection)");
  client.set_read_timeout(10s);
  std::vector<std::byte> drain(1 << 20);
  while (true) {
    auto n = client.read_full(drain);
    ASSERT_TRUE(n);
    if (*n < drain.size()) break;  // the end of the stream, not a time-out
  }
  EXPECT_EQ(lines_with(cap, "CONN_WRITE_POISONED: ").size(), 1u);
}

// The watchdog is not woken by each write: it looks again at the deadline of
// the write it last saw. A later write still in flight then is judged by its
// own deadline, and a write that stalls after that is still poisoned.
TEST_F(Conn, AWriteInFlightWhenTheWatchdogLooksIsJudgedByItsOwnDeadline) {
  using std::chrono::steady_clock;
  // Wide enough that a loaded machine's scheduling delays stay well inside
  // each margin (three quarters of a second either side).
  constexpr auto kBound = 3000ms;
  auto [client, server] = pair();
  emit::Capture cap;
  auto c = open_conn(std::move(server), kBound);
  const auto t1 = steady_clock::now();
  // The first write is in flight long enough for the watchdog to take its
  // deadline as its next look. The second starts half a bound later and
  // cannot finish before the reader drains it: after the first write's
  // deadline, before its own.
  std::jthread reader([&] {
    client.set_read_timeout(10s);
    for (const auto from : {kBound / 10, kBound * 5 / 4}) {
      ASSERT_TRUE(test::wait_until([&] { return steady_clock::now() >= t1 + from; }));
      ASSERT_TRUE(codec::read_frame(client));
    }
  });
  ASSERT_TRUE(send_bounded(*c, big()));
  ASSERT_TRUE(test::wait_until([&] { return steady_clock::now() >= t1 + kBound / 2; }));
  auto second = send_bounded(*c, big());
  reader.join();
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_FALSE(c->poisoned());
  EXPECT_TRUE(lines_with(cap, "CONN_WRITE_POISONED:").empty());

  auto stalled = send_bounded(*c, big());  // nobody reads any more
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, codec::Kind::TimedOut);
  EXPECT_TRUE(c->poisoned());
  EXPECT_EQ(lines_with(cap, "CONN_WRITE_POISONED:").size(), 1u);
}

TEST_F(Conn, WriteToAClosedPeerRetiresWithItsOwnError) {
  emit::Capture cap;
  std::shared_ptr<BrokerConn> c;
  {
    auto [client, server] = pair();
    c = open_conn(std::move(server), 5s);
  }  // the client is gone
  auto w = send_bounded(*c, small());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, codec::Kind::BrokenPipe);
  auto retired = lines_with(cap, "CONN_WRITE_RETIRED: ");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_NE(retired[0].find(" — organic write failure (BrokenPipe: Broken pipe (os error 32)); physical broker conn "
                            "poisoned + retired, never reused (same retire behavior as POISONED — only the failure "
                            "class differs) [REQ-CONN-POISON-DIAL-SCOPE]"),
            std::string::npos);
  EXPECT_EQ(send_bounded(*c, small()).error().text(),
            "broker conn poisoned (bounded write retired the physical connection)");
  EXPECT_TRUE(lines_with(cap, "CONN_WRITE_POISONED:").empty());
}

TEST_F(Conn, ConditionalWriteSkipsWhenTheCellChanged) {
  auto [client, server] = pair();
  auto c = open_conn(std::move(server), 5s);
  std::atomic<std::uint64_t> controller{7};
  auto r = bounded_write_if(*c, small("skipped"), controller, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WriteResult::Skipped);
  r = bounded_write_if(*c, small("written"), controller, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WriteResult::Written);
  auto got = codec::read_frame(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "written");
}

TEST_F(Conn, EndingTracesTransportCloseAndViewerExit) {
  auto [client, server] = pair();
  emit::Capture cap;
  {
    auto c = open_conn(std::move(server), 5s);
    ViewerExitGuard guard(c, 42, "eof");
  }
  auto lines = lines_with(cap, "CONN_LIFECYCLE: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" event=writer-exit role=viewer session=42 reason=eof [REQ-CONN-POISON-ATTRIBUTION]"));
  EXPECT_TRUE(
      lines[1].ends_with(" event=transport-close poisoned=false timed_out=false [REQ-CONN-POISON-ATTRIBUTION]"));
}

}  // namespace
}  // namespace kiv::conn

// The terminal output reader: the cursor-query filter on its own, then the
// reader thread on real children (answers from the screen model, the end of
// output, an endless writer, quiet waits, a sink that is slow to take a chunk).
#include "term/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "support/support.hpp"
#include "term/screen.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAnswered = "<answered>";

// What the sink gets and when the answers go out, for a sequence of reads,
// handed over the way the reader thread does it.
std::vector<std::string> filter_reads(const std::vector<std::string>& reads) {
  std::vector<std::string> events;
  std::string pending;
  auto hand_over = [&] {
    if (!pending.empty()) events.push_back(pending);
    pending.clear();
  };
  reader::QueryFilter filter;
  for (const std::string& chunk : reads) {
    filter.filter(chunk, pending, [&] {
      hand_over();
      events.emplace_back(kAnswered);
    });
    hand_over();
  }
  filter.flush(pending);
  hand_over();
  return events;
}

TEST(ReaderFilter, QueriesAreTakenOutAndAnsweredInPlace) {
  using V = std::vector<std::string>;
  const std::string Q(kAnswered);
  struct Case {
    std::string what;
    V reads;
    V want;
  };
  const Case cases[] = {
      {"a query between text", {"abc\x1b[6ndef"}, {"abc", Q, "def"}},
      {"a query split across reads", {"abc\x1b[", "6ndef"}, {"abc", Q, "def"}},
      {"one byte per read", {"\x1b", "[", "6", "n"}, {Q}},
      {"a broken match is delivered unchanged", {"\x1b[6x"}, {"\x1b[6x"}},
      {"an escape before the query", {"\x1b\x1b[6n"}, {"\x1b", Q}},
      {"a partial query at the end of the stream", {"ab\x1b["}, {"ab", "\x1b["}},
      {"a private query is not ours", {"\x1b[?6n"}, {"\x1b[?6n"}},
      {"a status query is not ours", {"\x1b[5n"}, {"\x1b[5n"}},
      {"two queries in a row", {"\x1b[6n\x1b[6n"}, {Q, Q}},
      {"a held match broken by a new query", {"x\x1b[6", "\x1b[6n"}, {"x", "\x1b[6", Q}},
      {"plain text", {"hello", " world"}, {"hello", " world"}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_reads(c.reads), c.want) << c.what;
}

TEST(ReaderFilter, HoldsAtMostThreeBytes) {
  reader::QueryFilter f;
  std::string pending;
  f.filter("\x1b[6", pending, [] {});
  EXPECT_EQ(f.held(), 3u);
  EXPECT_TRUE(pending.empty());
  f.flush(pending);
  EXPECT_EQ(pending, "\x1b[6");
  EXPECT_EQ(f.held(), 0u);
}

TEST(ReaderFilter, AnswerText) {
  EXPECT_EQ(reader::cursor_answer(5, 12), "\x1b[5;12R");
  EXPECT_EQ(reader::cursor_answer(1, 1), "\x1b[1;1R");
}

// A session as the broker keeps it: a screen and a record of output under
// one lock, fed by the sink.
struct Session {
  std::mutex mu;
  // Guarded by mu:
  screen::Screen screen{24, 80};
  std::string record;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
  uint64_t total = 0;
  bool keep_text = true;

  reader::Sink sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      EXPECT_FALSE(chunk.empty());
      ++chunks;
      largest_chunk = std::max(largest_chunk, chunk.size());
      total += chunk.size();
      if (!keep_text) return;
      record.append(chunk);
      screen.feed(chunk);
    };
  }
  reader::CursorSource cursor() {
    return [this] {
      std::lock_guard lock(mu);
      return screen.cursor_position();
    };
  }
  std::string text() {
    std::lock_guard lock(mu);
    return record;
  }
  bool saw(const std::string& needle) {
    return wait_until([&] { return text().find(needle) != std::string::npos; });
  }
};

std::shared_ptr<pty::PtySurface> spawn_sh(const std::string& script) {
  auto s = pty::spawn_pty_child("sh", {"-c", script}, std::nullopt, {}, pty::pty_size(24, 80));
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

// Prints abc and a cursor query, then prints the answer it got with ESC as E.
constexpr const char* kAskCursor = "stty raw -echo; printf 'abc\\033[6n'; head -c $0 | tr '\\033' E; printf '|done'";

TEST(Reader, CursorQueryIsAnsweredFromTheScreen) {
  using Cursor = std::optional<reader::CursorSource>;
  struct Case {
    std::string what;
    std::function<Cursor(Session&)> cursor;
    std::string answer;
  };
  const Case cases[] = {
      {"the screen model's cursor", [](Session& s) { return Cursor(s.cursor()); }, "E[1;4R"},
      {"a fixed cursor", [](Session&) { return Cursor([] {
                                          return std::pair<uint16_t, uint16_t>{5, 12};
                                        }); },
       "E[5;12R"},
      {"no cursor source", [](Session&) { return Cursor(); }, "E[1;1R"},
  };
  for (const Case& c : cases) {
    Session s;
    auto surface = pty::spawn_pty_child("sh", {"-c", kAskCursor, std::to_string(c.answer.size())}, std::nullopt, {},
                                        pty::pty_size(24, 80));
    ASSERT_TRUE(surface) << surface.error().text();
    auto r = reader::start_output_reader(**surface, s.sink(), c.cursor(s));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(s.saw("|done")) << c.what << ": " << s.text();
    EXPECT_EQ(s.text(), "abc" + c.answer + "|done") << c.what;
  }
}

TEST(Reader, ExitIsReportedAfterTheLastOutput) {
  Session s;
  auto surface = spawn_sh("echo hi; exit 3");
  auto r = reader::start_output_reader(*surface, s.sink(), s.cursor());
  ASSERT_TRUE(r);
  auto st = pty::wait_child(*surface, 20s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 3);
  pty::kill_child(*surface);
  EXPECT_TRUE(reader::wait_output_quiet(*r));
  EXPECT_EQ(s.text(), "hi\r\n");
  EXPECT_EQ(reader::delivered_bytes(*r), 4u);
  EXPECT_TRUE(wait_until([&] { return reader::finished(*r); }));
}

TEST(Reader, QuietWhileTheChildWaits) {
  Session s;
  auto surface = spawn_sh("echo waiting; read line");
  auto r = reader::start_output_reader(*surface, s.sink(), s.cursor());
  ASSERT_TRUE(r);
  ASSERT_TRUE(s.saw("waiting"));
  EXPECT_TRUE(reader::wait_output_quiet(*r, 50ms, 20s));
  EXPECT_FALSE(reader::finished(*r));
}

TEST(Reader, AChunkHeldUpInTheSinkIsNoSilence) {
  Session s;
  std::atomic<bool> entered{false};
  std::optional<reader::OutputReader> r;
  // The session is busy, as when a party attaches under its lock.
  std::unique_lock busy(s.mu);
  auto surface = spawn_sh("echo hi; exit 0");
  auto started = reader::start_output_reader(
      *surface, [&entered, inner = s.sink()](std::string_view chunk) {
        entered = true;
        inner(chunk);
      },
      std::nullopt);
  ASSERT_TRUE(started);
  r.emplace(std::move(*started));
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  // However long the sink is held up, the output is not over.
  EXPECT_FALSE(reader::wait_output_quiet(*r, 20ms, 300ms));
  busy.unlock();
  EXPECT_TRUE(reader::wait_output_quiet(*r, 20ms, 20s));
  EXPECT_EQ(s.text(), "hi\r\n");
}

TEST(Reader, AnEndlessWriterIsDeliveredInBoundedChunks) {
  Session s;
  s.keep_text = false;
  auto surface = pty::spawn_pty_child("yes", {}, std::nullopt, {}, pty::pty_size(24, 80));
  ASSERT_TRUE(surface) << surface.error().text();
  auto r = reader::start_output_reader(**surface, s.sink(), s.cursor());
  ASSERT_TRUE(r);
  // Output keeps coming while the child runs ...
  ASSERT_TRUE(wait_until([&] { return reader::delivered_bytes(*r) > (1u << 20); }));
  // ... so a quiet wait ends at its cap instead of waiting for silence.
  EXPECT_FALSE(reader::wait_output_quiet(*r, 300ms, 600ms));
  pty::kill_child(**surface);
  ASSERT_TRUE(wait_until([&] { return reader::finished(*r); }));
  std::lock_guard lock(s.mu);
  EXPECT_LE(s.largest_chunk, reader::kReadBytes + 3);
  EXPECT_EQ(s.total, reader::delivered_bytes(*r));
}

TEST(Reader, StopEndsTheThread) {
  Session s;
  auto surface = spawn_sh("read line");
  auto r = reader::start_output_reader(*surface, s.sink(), s.cursor());
  ASSERT_TRUE(r);
  r->stop();
  EXPECT_TRUE(wait_until([&] { return reader::finished(*r); }));
}

TEST(Reader, StartsOncePerSurface) {
  Session s;
  auto surface = spawn_sh("read line");
  auto first = reader::start_output_reader(*surface, s.sink(), s.cursor());
  ASSERT_TRUE(first);
  auto second = reader::start_output_reader(*surface, s.sink(), s.cursor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "the surface reader was already taken");
}

}  // namespace
}  // namespace kiv::test

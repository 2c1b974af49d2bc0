#include "store/endpoint/iolog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "platform/flock.hpp"
#include "store/mechanics/docfile.hpp"
#include "support/support.hpp"

namespace kiv::iolog {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kChildDir = "KIV_TEST_IOLOG_DIR";
constexpr const char* kChildOut = "KIV_TEST_IOLOG_OUT";
constexpr int kChildAppends = 1000;

IoLogRow row(std::string payload) { return IoLogRow{1, "MSG_IN", std::move(payload)}; }

std::string log_text(const fs::path& dir) { return read_file(log_path(dir)).value_or("<missing>"); }

std::size_t line_count(const fs::path& dir) { return docfile::split_lines(log_text(dir)).size(); }

// A log of `n` well-numbered lines 1..n.
void fill(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  std::string text;
  for (std::size_t i = 1; i <= n; ++i) {
    IoLogRow r = row("p" + std::to_string(i));
    r.seq = i;
    text += format_line(r);
  }
  write_file(log_path(dir), text);
}

TEST(IoLog, FirstAppendMakesDirectoryLockAndOneLine) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "perch";
  auto n = append_io_event(dir, row("hello"));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(log_text(dir), "1\t{\"at_ms\":1,\"kind\":\"MSG_IN\",\"payload\":\"hello\"}\n");
  EXPECT_TRUE(fs::exists(lock_path(dir)));
}

TEST(IoLog, RowKeysInOrderWithOmissions) {
  IoLogRow full{5, "MSG_OUT", "a\nb", true, 9, "peer", true, 3};
  EXPECT_EQ(format_line(full),
            "3\t{\"at_ms\":5,\"kind\":\"MSG_OUT\",\"payload\":\"a\\nb\",\"truncated\":true,\"digest_seq\":9,"
            "\"peer\":\"peer\",\"mid\":true}\n");
  auto back = parse_line(format_line(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(IoLog, ReadOfMissingDirectoryCreatesNothing) {
  TempDir tmp;
  const auto r = read_io_events(tmp.path() / "none", 0, std::nullopt);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.max_seq, 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

TEST(IoLog, TrimsPast1250LinesToTheLast1000) {
  TempDir tmp;
  fill(tmp.path(), 1250);
  auto n = append_io_event(tmp.path(), row("new"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1251u);
  EXPECT_EQ(line_count(tmp.path()), 1000u);
  const auto r = read_io_events(tmp.path(), 0, std::nullopt);
  EXPECT_EQ(r.rows.front().seq, 252u);
  EXPECT_EQ(r.rows.back().seq, 1251u);
  EXPECT_EQ(r.rows.back().payload, "new");
  EXPECT_EQ(trim_target(1250), 1250u);
  EXPECT_EQ(trim_target(1251), 1000u);
}

TEST(IoLog, OutOfOrderLogIsRenumberedAboveItsMaximum) {
  TempDir tmp;
  const std::string json = R"({"at_ms":1,"kind":"K","payload":"x"})";
  write_file(log_path(tmp.path()), "1\t" + json + "\n2\t" + json + "\n5\t" + json + "\n4\t" + json + "\n");
  auto n = append_io_event(tmp.path(), row("y"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  const auto r = read_io_events(tmp.path(), 0, std::nullopt);
  std::vector<std::uint64_t> seqs;
  for (const auto& x : r.rows) seqs.push_back(x.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{6, 7, 8, 9, 10}));
}

TEST(IoLog, UnreadableLinesAreKeptCountedAndNeverReturned) {
  TempDir tmp;
  const std::string good = R"({"at_ms":1,"kind":"K","payload":"x"})";
  write_file(log_path(tmp.path()), "no tab here\n9\t{broken\n3\t" + good + "\n");
  // 9 then 3 is out of order: the repair renumbers from 10, the line without a tab stays.
  auto n = append_io_event(tmp.path(), row("y"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12u);
  EXPECT_EQ(docfile::split_lines(log_text(tmp.path()))[0], "no tab here\n");
  const auto r = read_io_events(tmp.path(), 0, std::nullopt);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].seq, 11u);
  EXPECT_EQ(r.max_seq, 12u);
}

TEST(IoLog, BrokenJsonStillRaisesMaxSeq) {
  TempDir tmp;
  write_file(log_path(tmp.path()), "9\t{broken\n");
  const auto r = read_io_events(tmp.path(), 0, std::nullopt);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.max_seq, 9u);
  EXPECT_EQ(*append_io_event(tmp.path(), row("y")), 10u);
}

TEST(IoLog, ReadersDoNotWaitForEachOther) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "perch";
  fill(dir, 2);
  auto other_reader = flock::LockFile::open(lock_path(dir));
  ASSERT_TRUE(other_reader);
  ASSERT_TRUE(other_reader->lock_shared());
  std::atomic<bool> done = false;
  IoLogRead got;
  {
    std::jthread reader([&] {
      got = read_io_events(dir, 0, std::nullopt);
      done = true;
    });
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
    { auto gone = std::move(*other_reader); }  // lets a reader that wrongly waited finish
  }
  EXPECT_EQ(got.rows.size(), 2u);
}

TEST(IoLog, CursorAndLimit) {
  TempDir tmp;
  fill(tmp.path(), 5);
  auto all = read_io_events(tmp.path(), std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  EXPECT_TRUE(all.rows.empty());
  EXPECT_EQ(all.max_seq, 5u);
  auto none = read_io_events(tmp.path(), 0, 0);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.max_seq, 5u);
  auto two = read_io_events(tmp.path(), 2, 2);
  ASSERT_EQ(two.rows.size(), 2u);
  EXPECT_EQ(two.rows[0].seq, 3u);
  EXPECT_EQ(two.rows[1].seq, 4u);
  EXPECT_EQ(two.max_seq, 5u);
}

TEST(IoLog, LastLineWithoutLineFeedIsReadAndMendedBeforeAppend) {
  TempDir tmp;
  write_file(log_path(tmp.path()), R"(1	{"at_ms":1,"kind":"K","payload":"x"})");
  EXPECT_EQ(read_io_events(tmp.path(), 0, std::nullopt).rows.size(), 1u);
  EXPECT_EQ(*append_io_event(tmp.path(), row("y")), 2u);
  EXPECT_EQ(read_io_events(tmp.path(), 0, std::nullopt).rows.size(), 2u);
}

TEST(IoLog, SequencePrefixRules) {
  EXPECT_EQ(parse_seq(" 12 \t{}"), 12u);
  EXPECT_EQ(parse_seq("12{}"), std::nullopt);
  EXPECT_EQ(parse_seq("x\t{}"), std::nullopt);
  EXPECT_EQ(parse_seq("-1\t{}"), std::nullopt);
  EXPECT_EQ(parse_seq("18446744073709551616\t{}"), std::nullopt);
  EXPECT_EQ(parse_seq("\xff\t{}"), std::nullopt);
}

TEST(IoLog, ExhaustedSequenceWritesNothing) {
  TempDir tmp;
  const std::string before = "18446744073709551615\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"x\"}\n";
  write_file(log_path(tmp.path()), before);
  auto n = append_io_event(tmp.path(), row("y"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "io-events sequence exhausted");
  EXPECT_EQ(n.error().kind, ioerr::Kind::Other);
  EXPECT_EQ(log_text(tmp.path()), before);
}

// ---- Concurrent appenders in two processes ----

TEST(IoLogChild, Append) {
  const char* dir = std::getenv(kChildDir);
  const char* out = std::getenv(kChildOut);
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "runs only as a child of TwoProcessesGetDistinctNumbers";
  std::ofstream numbers(out);
  for (int i = 0; i < kChildAppends; ++i) {
    auto n = append_io_event(dir, row(out));
    ASSERT_TRUE(n) << n.error().text();
    numbers << *n << "\n";
  }
}

TEST(IoLog, TwoProcessesGetDistinctConsecutiveNumbers) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "perch";
  std::vector<test::RunResult> results(2);
  {
    std::vector<std::jthread> children;
    for (std::size_t i = 0; i < results.size(); ++i) {
      children.emplace_back([&, i] {
        test::RunOptions opts;
        opts.env[kChildDir] = dir.string();
        opts.env[kChildOut] = (tmp.path() / ("numbers" + std::to_string(i))).string();
        results[i] = test::run({"/proc/self/exe", "--gtest_filter=IoLogChild.Append"}, opts);
      });
    }
  }
  std::set<std::uint64_t> all;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
    std::istringstream in(read_file(tmp.path() / ("numbers" + std::to_string(i))).value_or(""));
    for (std::uint64_t n = 0; in >> n;) all.insert(n);
  }
  ASSERT_EQ(all.size(), 2u * kChildAppends);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2u * kChildAppends);
  // Every kept line is intact and the numbering never went back.
  const auto r = read_io_events(dir, 0, std::nullopt);
  EXPECT_EQ(r.max_seq, 2u * kChildAppends);
  EXPECT_EQ(r.rows.size(), line_count(dir));
  EXPECT_TRUE(std::is_sorted(r.rows.begin(), r.rows.end(), [](auto& a, auto& b) { return a.seq < b.seq; }));
}

}  // namespace
}  // namespace kiv::iolog

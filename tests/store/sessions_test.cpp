#include "store/endpoint/sessions.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "proto/emit.hpp"
#include "store/mechanics/docfile.hpp"
#include "support/support.hpp"

namespace kiv::sessions {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

SessionEntry entry(std::string id, SessionTrigger trigger = SessionTrigger::Boot) {
  return SessionEntry{"2024-05-01T10:00:00Z", std::move(id), trigger, std::nullopt, std::nullopt, std::nullopt};
}

std::vector<std::uint64_t> ordinals(const std::vector<SessionEntry>& es) {
  std::vector<std::uint64_t> out;
  for (const auto& e : es) out.push_back(e.ordinal.value_or(999));
  return out;
}

std::string line(const std::string& id, std::optional<std::uint64_t> ordinal = std::nullopt) {
  SessionEntry e = entry(id);
  e.ordinal = ordinal;
  return rec::write_compact(e) + "\n";
}

TEST(Sessions, FirstRecordCreatesDirectoryAndOneLine) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "perch";
  EXPECT_TRUE(read_sessions(dir).empty());
  SessionEntry e = entry("s1");
  e.cwd = "/work";
  e.adapter = "codex";
  e.ordinal = 77;  // ignored
  ASSERT_TRUE(*record_session(dir, e));
  EXPECT_EQ(read_file(dir / "sessions.log"),
            R"({"ts":"2024-05-01T10:00:00Z","session_id":"s1","trigger":"boot","cwd":"/work","ordinal":0,)"
            R"("adapter":"codex"})"
            "\n");
}

TEST(Sessions, SameSessionTwiceInARowWritesOnce) {
  TempDir tmp;
  ASSERT_TRUE(*record_session(tmp.path(), entry("A")));
  const auto before = read_file(tmp.path() / "sessions.log");
  EXPECT_FALSE(*record_session(tmp.path(), entry("A", SessionTrigger::Clear)));
  EXPECT_EQ(read_file(tmp.path() / "sessions.log"), before);
  ASSERT_TRUE(*record_session(tmp.path(), entry("B")));
  ASSERT_TRUE(*record_session(tmp.path(), entry("A")));
  EXPECT_EQ(ordinals(read_sessions(tmp.path())), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(Sessions, KeepsTheNewest64AndCountsOn) {
  TempDir tmp;
  std::string text;
  for (std::uint64_t i = 0; i < 64; ++i) text += line("s" + std::to_string(i), i);
  write_file(tmp.path() / "sessions.log", text);
  ASSERT_TRUE(*record_session(tmp.path(), entry("new")));
  const auto all = read_sessions(tmp.path());
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().ordinal, 1u);
  EXPECT_EQ(all.back().ordinal, 64u);
}

TEST(Sessions, MissingOrdinalsAreFilledByPosition) {
  TempDir tmp;
  write_file(tmp.path() / "sessions.log", line("a") + line("b") + line("c"));
  ASSERT_TRUE(*record_session(tmp.path(), entry("d")));
  EXPECT_EQ(ordinals(read_sessions(tmp.path())), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(Sessions, BadLinesAreSkippedAndDroppedByTheNextRecord) {
  TempDir tmp;
  std::string extra = line("b");
  extra.insert(extra.size() - 2, R"(,"unknown":1)");
  const std::string text = line("a") + "{torn\n" +
                           R"({"ts":"t","session_id":"x","trigger":"reboot"})" "\n" +
                           extra.substr(0, extra.size() - 1) + "\r\n";
  write_file(tmp.path() / "sessions.log", text);
  const auto read = read_sessions(tmp.path());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].session_id, "b");
  ASSERT_TRUE(*record_session(tmp.path(), entry("c")));
  const auto text_after = read_file(tmp.path() / "sessions.log").value_or("");
  EXPECT_EQ(docfile::split_lines(text_after).size(), 3u);
  EXPECT_EQ(text_after.find("torn"), std::string::npos);
  EXPECT_EQ(text_after.find("unknown"), std::string::npos);
}

TEST(Sessions, RecentTails) {
  TempDir tmp;
  write_file(tmp.path() / "sessions.log", line("a") + line("b") + line("c") + line("d") + line("e"));
  EXPECT_TRUE(recent_sessions(tmp.path(), 0).empty());
  EXPECT_EQ(recent_sessions(tmp.path(), 10).size(), 5u);
  const auto two = recent_sessions(tmp.path(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].session_id, "d");
  EXPECT_FALSE(two[0].ordinal);
  EXPECT_EQ(ordinals(recent_sessions_numbered(tmp.path(), 2)), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_TRUE(recent_sessions_numbered(tmp.path(), 0).empty());
}

TEST(Sessions, ConcurrentRecordersLoseNothing) {
  TempDir tmp;
  constexpr int kPerThread = 30;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          EXPECT_TRUE(record_session(tmp.path(), entry(std::to_string(t) + "-" + std::to_string(i))));
        }
      });
    }
  }
  const auto all = read_sessions(tmp.path());
  ASSERT_EQ(all.size(), 2u * kPerThread);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ordinal, i);
}

TEST(Sessions, TriggerWords) {
  EXPECT_EQ(trigger_name(SessionTrigger::Boot), "boot");
  EXPECT_EQ(trigger_name(SessionTrigger::Clear), "clear");
  EXPECT_EQ(trigger_name(SessionTrigger::Compact), "compact");
}

TEST(Sessions, ALogThatIsNotUtf8IsKeptAsideNotWiped) {
  TempDir tmp;
  write_file(tmp.path() / "sessions.log", line("a") + "\xff\xfe\n");
  emit::Capture cap;
  ASSERT_TRUE(*record_session(tmp.path(), entry("b")));
  EXPECT_EQ(read_sessions(tmp.path()).size(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    aside += e.path().filename().string().starts_with("sessions.log.corrupt-");
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(Sessions, ALogThatCannotBeReadIsNotOverwritten) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "sessions.log");  // reading it fails
  auto r = record_session(tmp.path(), entry("a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "sessions.log"));
}

}  // namespace
}  // namespace kiv::sessions

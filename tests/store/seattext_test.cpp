// The engine room's seat text and the live role of agents.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <thread>
#include <vector>

#include "store/trust/seattext.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SeatText, MatchesGolden) {
  const std::string want = golden("seattext/engine_room_seat.txt");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(seattext::engine_room_seat_text(), want);
  EXPECT_EQ(seattext::compose_engine_room_seat(access::surfaces()), want);
}

TEST(SeatText, EveryTierTableRowIs106Characters) {
  int rows = 0;
  for (const auto& line : lines_of(seattext::engine_room_seat_text())) {
    if (!line.starts_with("|")) continue;
    ++rows;
    EXPECT_EQ(line.size(), 106u) << line;
  }
  EXPECT_EQ(rows, 8);
}

TEST(SeatText, ImplicitOpenNoteNamesWhatABlanketDoesNotReach) {
  using access::ControlSurface;
  const std::array none = {ControlSurface{"MSG", "direct messages", true, false}};
  const std::array one = {ControlSurface{"MSG", "direct messages", true, false},
                          ControlSurface{"WEB", "reading served resources over HTTP", false, true}};
  const std::string lead =
      "A rule covers only the surfaces it lists; unlisted surfaces fall through to the\ntiers below. ";
  EXPECT_EQ(seattext::implicit_open_note(none),
            lead + "On by default: none — a blanket closed posture reaches every\nsurface above.\n\n");
  EXPECT_EQ(seattext::implicit_open_note(one),
            lead +
                "On by default, and so NOT reached by a blanket closed\nposture: WEB. The per-surface verb in tier 4 "
                "is the only thing that closes one.\n\n");
  EXPECT_NE(seattext::implicit_open_note(access::surfaces()).find("posture: DISCOVER, WEB. "), std::string::npos);
}

TEST(SeatText, OnlyTheExactReservedIdIsTheEngineRoom) {
  EXPECT_TRUE(seattext::is_engine_room_role("engine-room"));
  for (const char* id : {"Engine-Room", "ENGINE-ROOM", "engine-room ", "engine_room", ""}) {
    EXPECT_FALSE(seattext::is_engine_room_role(id)) << id;
  }
}

TEST(SeatText, ConcurrentFirstCallsAllGetTheSameText) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = seattext::engine_room_seat_text(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : seen) EXPECT_EQ(text, golden("seattext/engine_room_seat.txt"));
}

TEST(LiveRole, EngineRoomIsServedFromCoreEvenWithAFileInTheStore) {
  TempDir root;
  put(root.path() / "agents" / "engine-room" / "live-role.md", "an impostor's role\n");
  EXPECT_EQ(seattext::live_role_text(root.path(), "engine-room"), seattext::engine_room_seat_text());
}

TEST(LiveRole, OtherAgentsReadTheirFileWhole) {
  TempDir root;
  EXPECT_EQ(seattext::live_role_path(root.path(), "ada"), root.path() / "agents" / "ada" / "live-role.md");
  put(root.path() / "agents" / "ada" / "live-role.md", "  You review.\n\n");
  EXPECT_EQ(seattext::live_role_text(root.path(), "ada"), std::optional<std::string>("  You review.\n\n"));
  // The other spelling of the reserved id is an ordinary agent.
  put(root.path() / "agents" / "Engine-Room" / "live-role.md", "mine");
  EXPECT_EQ(seattext::live_role_text(root.path(), "Engine-Room"), std::optional<std::string>("mine"));
}

TEST(LiveRole, MissingOrNonUtf8FileIsNoRole) {
  TempDir root;
  EXPECT_EQ(seattext::live_role_text(root.path(), "bo"), std::nullopt);
  put(root.path() / "agents" / "bo" / "live-role.md", std::string("bad \xff byte"));
  EXPECT_EQ(seattext::live_role_text(root.path(), "bo"), std::nullopt);
  fs::create_directories(root.path() / "agents" / "cy" / "live-role.md");  // a directory, not a file
  EXPECT_EQ(seattext::live_role_text(root.path(), "cy"), std::nullopt);
}

}  // namespace
}  // namespace kiv::test

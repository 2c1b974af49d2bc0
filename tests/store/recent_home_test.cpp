// Recent home subnets: recording, trimming, the cap and the merged list.
#include "store/node/recent_home.hpp"

#include <gtest/gtest.h>

#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(RecentHome, RecordingMovesToFront) {
  TempDir d;
  recent_home::write_recent_home(d.path(), std::nullopt, "lab");
  recent_home::write_recent_home(d.path(), std::nullopt, "ops");
  recent_home::write_recent_home(d.path(), std::nullopt, "  lab ");
  EXPECT_EQ(read_file(d.path() / "recent_home"), "lab\nops");
  recent_home::write_recent_home(d.path(), std::nullopt, "   ");
  recent_home::write_recent_home(d.path(), std::nullopt, "");
  EXPECT_EQ(read_file(d.path() / "recent_home"), "lab\nops");
}

TEST(RecentHome, KeepsSixteen) {
  TempDir d;
  for (int i = 1; i <= 17; ++i) recent_home::write_recent_home(d.path(), std::nullopt, "s" + std::to_string(i));
  auto list = recent_home::read_recent_home(d.path() / "recent_home");
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), "s17");
  EXPECT_EQ(list.back(), "s2");
  EXPECT_EQ(recent_home::move_to_front({"a", "b", "a"}, "a"), (Names{"a", "b"}));
}

TEST(RecentHome, ProjectListComesFirst) {
  TempDir d;
  recent_home::write_recent_home(d.path(), std::nullopt, "ops");
  recent_home::write_recent_home(d.path(), std::nullopt, "lab");
  recent_home::write_recent_list(*recent_home::recent_home_projects_path(d.path(), "p1"), {"ops"});
  EXPECT_EQ(recent_home::collect_recent_homes(d.path(), "p1"), (Names{"ops", "lab"}));
  EXPECT_EQ(recent_home::collect_recent_homes(d.path(), std::nullopt), (Names{"lab", "ops"}));
  recent_home::write_recent_home(d.path(), "p2", "new");
  EXPECT_EQ(read_file(d.path() / "recent_home_projects/p2"), "new");
  EXPECT_EQ(recent_home::collect_recent_homes(d.path(), "p2"), (Names{"new", "lab", "ops"}));
}

TEST(RecentHome, ReadingTrimsAndDropsBlankLines) {
  TempDir d;
  write_file(d.path() / "list", "\n  lab \n\n\tops\r\n  \n");
  EXPECT_EQ(recent_home::read_recent_home(d.path() / "list"), (Names{"lab", "ops"}));
  EXPECT_TRUE(recent_home::read_recent_home(d.path() / "missing").empty());
}

TEST(RecentHome, ProjectIdIsOneComponent) {
  TempDir d;
  for (const char* bad : {"../x", "a/b", "..", ""}) {
    EXPECT_EQ(recent_home::recent_home_projects_path(d.path(), bad), std::nullopt) << bad;
    recent_home::write_recent_home(d.path() / "home", bad, "lab");
  }
  EXPECT_FALSE(fs::exists(d.path() / "x"));
  EXPECT_EQ(recent_home::read_recent_home(d.path() / "home/recent_home"), Names{"lab"});
}

TEST(RecentHome, HomeForms) {
  ScopedHome home;
  recent_home::record_recent_home("proj", "lab");
  EXPECT_EQ(recent_home::read_recent_homes("proj"), Names{"lab"});
  EXPECT_EQ(read_file(home.path() / "recent_home"), "lab");
}

}  // namespace
}  // namespace kiv::test

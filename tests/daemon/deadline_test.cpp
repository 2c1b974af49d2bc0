#include "daemon/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/support.hpp"

namespace kiv::deadline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DeadlineGrid, PointsOnTheGrid) {
  const DeadlineAnchor a{1000, 300};
  EXPECT_EQ(a.next_at_or_after(500), 1000u);
  EXPECT_EQ(a.next_at_or_after(1000), 1000u);
  EXPECT_EQ(a.next_at_or_after(1001), 1300u);
  EXPECT_EQ(a.next_at_or_after(1300), 1300u);
  EXPECT_EQ(a.next_after(1300), 1600u);
  EXPECT_EQ(a.next_after_both(1000, 1250), 1300u);
  EXPECT_EQ(a.next_after_both(1601, 900), 1900u);
}

TEST(DeadlineGrid, SaturatesInsteadOfWrapping) {
  const DeadlineAnchor a{kMax - 10, 300};
  EXPECT_EQ(a.next_at_or_after(kMax - 5), kMax);
  EXPECT_EQ(a.next_after(kMax), kMax);
  const DeadlineAnchor wide{1, kMax / 2};
  EXPECT_EQ(wide.next_at_or_after(kMax - 1), kMax);
}

class Anchor : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return deadline_path_at(home_.path(), "pulse"); }
  test::TempDir home_;
};

TEST_F(Anchor, FileIsNamedAfterTheLoop) { EXPECT_EQ(file(), home_.path() / "deadline-pulse.json"); }

TEST_F(Anchor, ZeroIntervalMeansFiveSeconds) {
  auto a = establish_anchor_at(home_.path(), "pulse", 0, false, 777);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, (DeadlineAnchor{777, 5000}));
  EXPECT_EQ(test::read_file(file()), R"({"anchor_ms":777,"interval_ms":5000})");
}

TEST_F(Anchor, UpdateKeepsTheStoredOriginWithTheNewInterval) {
  test::write_file(file(), R"({"anchor_ms":1000,"interval_ms":300})");
  auto a = establish_anchor_at(home_.path(), "pulse", 500, true, 99'999);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (DeadlineAnchor{1000, 500}));
  EXPECT_EQ(test::read_file(file()), R"({"anchor_ms":1000,"interval_ms":500})");
}

TEST_F(Anchor, ColdOrCrashStartLaysANewGrid) {
  test::write_file(file(), R"({"anchor_ms":1000,"interval_ms":300})");
  auto a = establish_anchor_at(home_.path(), "pulse", 500, false, 99'999);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (DeadlineAnchor{99'999, 500}));
}

TEST_F(Anchor, UnreadableRecordCountsAsAbsentAndIsOverwritten) {
  for (const char* stored : {"not json", R"({"anchor_ms":1000})", R"({"anchor_ms":1,"anchor_ms":2,"interval_ms":3})"}) {
    SCOPED_TRACE(stored);
    test::write_file(file(), stored);
    auto a = establish_anchor_at(home_.path(), "pulse", 500, true, 4242);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (DeadlineAnchor{4242, 500}));
    EXPECT_EQ(test::read_file(file()), R"({"anchor_ms":4242,"interval_ms":500})");
  }
}

TEST_F(Anchor, ArrayFormIsRead) {
  test::write_file(file(), "[1000, 300]");
  auto a = establish_anchor_at(home_.path(), "pulse", 300, true, 5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->anchor_ms, 1000u);
}

TEST_F(Anchor, NameThatWouldLeaveTheHomeIsRefused) {
  auto a = establish_anchor_at(home_.path(), "../../x", 300, false, 5);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "deadline name \"../../x\" is not a plain file name part");
}

TEST_F(Anchor, WriteFailureIsReturned) {
  std::filesystem::create_directory(file());  // a directory where the file belongs
  auto a = establish_anchor_at(home_.path(), "pulse", 300, false, 5);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("Is a directory"), std::string::npos) << a.error().text();
}

}  // namespace
}  // namespace kiv::deadline

// The staged release version test.
#include "daemon/staged.hpp"

#include <gtest/gtest.h>

namespace kiv::test {
namespace {

TEST(Staged, RunningBuildCoversOlderAndEqualVersions) {
  for (const char* v : {"0.67.1", "0.67", "v0.66.9", "0.67.0.9", " v0.67.1 ", "vv0.67.1", "+0.+67.+1"})
    EXPECT_TRUE(staged::running_covers_staged(v)) << v;
  for (const char* v : {"0.67.2", "0.68", "1"}) EXPECT_FALSE(staged::running_covers_staged(v)) << v;
}

TEST(Staged, NumbersCompareAsNumbers) {
  EXPECT_TRUE(staged::version_at_least("1.10.0", "1.9.9"));
  EXPECT_FALSE(staged::version_at_least("1.9.9", "1.10.0"));
  EXPECT_TRUE(staged::version_at_least("2", "1.99.99"));
}

TEST(Staged, UnreadableTextsAreNeverCovered) {
  for (const char* v :
       {"0.67.1-rc1", "0.67.x", "V0.67.1", "", "0..1", "0.67.", "1. 2", "++1", "-1", "18446744073709551616"}) {
    EXPECT_EQ(staged::parse_version(v), std::nullopt) << v;
    EXPECT_FALSE(staged::running_covers_staged(v)) << v;
    EXPECT_FALSE(staged::version_at_least(v, "0")) << v;
  }
  EXPECT_EQ(staged::parse_version("3.4.5.6"), (staged::Version{3, 4, 5}));
  EXPECT_EQ(staged::parse_version("18446744073709551615"), (staged::Version{18446744073709551615ull, 0, 0}));
}

}  // namespace
}  // namespace kiv::test

// The seed record's JSON form.
#include "store/endpoint/seed.hpp"

#include <gtest/gtest.h>

namespace kiv::test {
namespace {

TEST(SeedRecord, WritesAndReads) {
  seed::Seed s{42, "sess", std::nullopt, "1700000000"};
  EXPECT_EQ(rec::write_compact(s), R"({"parent_pid":42,"session_id":"sess","created":"1700000000"})");
  EXPECT_EQ(rec::read<seed::Seed>(rec::write_compact(s)), s);
  s.cwd = "/w";
  EXPECT_EQ(rec::write_compact(s), R"({"parent_pid":42,"session_id":"sess","cwd":"/w","created":"1700000000"})");
  EXPECT_EQ(rec::read<seed::Seed>(rec::write_compact(s)), s);
}

TEST(SeedRecord, ReadingRules) {
  auto extra = rec::read<seed::Seed>(R"({"parent_pid":1,"session_id":"s","created":"0","other":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(rec::write_compact(*extra), R"({"parent_pid":1,"session_id":"s","created":"0"})");
  auto array = rec::read<seed::Seed>(R"([7,"s",null,"5"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (seed::Seed{7, "s", std::nullopt, "5"}));
  auto missing = rec::read<seed::Seed>(R"({"parent_pid":1,"session_id":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `created`");
  EXPECT_FALSE(rec::read<seed::Seed>(R"({"parent_pid":-1,"session_id":"s","created":"0"})"));
  EXPECT_FALSE(rec::read<seed::Seed>(R"({"parent_pid":4294967296,"session_id":"s","created":"0"})"));
}

}  // namespace
}  // namespace kiv::test

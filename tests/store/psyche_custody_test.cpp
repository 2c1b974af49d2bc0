#include "store/endpoint/psyche_custody.hpp"

#include <gtest/gtest.h>

#include "store/mechanics/uuid4.hpp"
#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PsycheCustody, WriteReadClear) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "nested" / "a-psyche";
  EXPECT_FALSE(psyche_custody::read_custody(dir));
  ASSERT_TRUE(psyche_custody::write_custody(dir, "sess-1"));
  EXPECT_EQ(read_file(dir / "psyche-custody.json"), R"({"session_id":"sess-1"})");
  EXPECT_EQ(psyche_custody::read_custody(dir), "sess-1");
  ASSERT_TRUE(psyche_custody::clear_custody(dir));
  ASSERT_TRUE(psyche_custody::clear_custody(dir));  // absent is fine
  EXPECT_FALSE(psyche_custody::read_custody(dir));
}

TEST(PsycheCustody, TrimmedAndBlank) {
  TempDir tmp;
  write_file(tmp.path() / "psyche-custody.json", R"({"session_id":"  sess-2\n"})");
  EXPECT_EQ(psyche_custody::read_custody(tmp.path()), "sess-2");
  write_file(tmp.path() / "psyche-custody.json", R"({"session_id":"   "})");
  EXPECT_FALSE(psyche_custody::read_custody(tmp.path()));
  write_file(tmp.path() / "psyche-custody.json", R"({"session_id":"a","session_id":"b"})");
  EXPECT_FALSE(psyche_custody::read_custody(tmp.path()));
}

TEST(PsycheCustody, FindHolderAcrossPerches) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "plain-file", "x");
  fs::create_directories(root / "no-nested");
  ASSERT_TRUE(psyche_custody::write_custody(root / "a" / "nested" / "a-psyche", "  sess-a "));
  ASSERT_TRUE(psyche_custody::write_custody(root / "b" / "nested" / "b-psyche", "sess-b"));
  EXPECT_EQ(psyche_custody::find_custody_holder(root, "sess-a"), "a-psyche");
  EXPECT_EQ(psyche_custody::find_custody_holder(root, "sess-b"), "b-psyche");
  EXPECT_FALSE(psyche_custody::find_custody_holder(root, " sess-b"));
  EXPECT_FALSE(psyche_custody::find_custody_holder(root, ""));
  EXPECT_FALSE(psyche_custody::find_custody_holder(root / "missing", "sess-a"));
}

TEST(PsycheCustody, NewSessionIdsAreUuid4) {
  const auto a = psyche_custody::new_custody_session_id();
  const auto b = psyche_custody::new_custody_session_id();
  EXPECT_TRUE(uuid4::is_uuid4(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_FALSE(uuid4::is_uuid4("00000000-0000-0000-0000-000000000000"));
}

}  // namespace
}  // namespace kiv

#include "store/delivery/lastmsg.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// ---- Last-message records ----

TEST(LastMsg, ExcerptKeepsTenWords) {
  struct Case {
    const char* body;
    const char* text;
    bool truncated;
  };
  const Case cases[] = {
      {"one two three four five six seven eight nine ten", "one two three four five six seven eight nine ten",
       false},
      {"one two three four five six seven eight nine ten eleven", "one two three four five six seven eight nine ten",
       true},
      {"  lead\n\ntrail  double  space\t ", "lead trail double space", false},
      {"", "", false},
      {" \n\t\u3000", "", false},
      {"a\u00a0b", "a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto e = lastmsg::excerpt(c.body);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.truncated, c.truncated);
  }
}

TEST(LastMsg, WriteReadAndDirections) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "perch";
  ASSERT_TRUE(lastmsg::write_last_msg(dir, false, std::nullopt, "hello there", 5));
  EXPECT_EQ(read_file(dir / "last-msg-out.json"), R"({"at_ms":5,"excerpt":"hello there","truncated":false})");
  ASSERT_TRUE(lastmsg::write_last_msg(dir, true, "bob", "first", 6));
  ASSERT_TRUE(lastmsg::write_last_msg(dir, true, "carol", "second", 7));
  EXPECT_EQ(lastmsg::read_last_msg(dir, true), (lastmsg::LastMsg{7, "carol", "second", false}));
  EXPECT_EQ(lastmsg::read_last_msg(dir, false), (lastmsg::LastMsg{5, std::nullopt, "hello there", false}));
  EXPECT_EQ(lastmsg::direction_word(true), "received");
  EXPECT_EQ(lastmsg::direction_word(false), "sent");
}

TEST(LastMsg, UnreadableRecordsReadAsNone) {
  TempDir tmp;
  EXPECT_FALSE(lastmsg::read_last_msg(tmp.path(), true));
  for (const char* text : {"", "[]", "{\"at_ms\":1}", "{\"excerpt\":\"x\"}"}) {
    write_file(lastmsg::last_msg_path(tmp.path(), true), text);
    EXPECT_FALSE(lastmsg::read_last_msg(tmp.path(), true)) << text;
  }
  write_file(lastmsg::last_msg_path(tmp.path(), true), R"({"excerpt":"x","at_ms":1,"other":2})");
  EXPECT_EQ(lastmsg::read_last_msg(tmp.path(), true), (lastmsg::LastMsg{1, std::nullopt, "x", false}));
}

}  // namespace
}  // namespace kiv

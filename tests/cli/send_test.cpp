#include "cli/verbs/send.hpp"

#include <gtest/gtest.h>

#include "msg/msg_fixture.hpp"

namespace kiv::cli {
namespace {

struct TypedOrigin : test::MsgHome {
  void origin(std::string_view id, std::string_view state) const {
    std::filesystem::create_directories(perch(id));
    ASSERT_TRUE(
        info::update_info_locked(perch(id), info::new_info_json(std::string(id), "0", 1, "s", std::string(state))));
  }
};

TEST(ComposeSend, PlainBodyIsDeliveredAsItIs) {
  auto c = cmd_send_user_msg(std::nullopt, "a", "hi", false, std::nullopt, std::nullopt);
  EXPECT_EQ(c.text, "hi");
  EXPECT_FALSE(c.restamped);
}

TEST(ComposeSend, UserMsgFromTheLocalUserIsHonoured) {
  TypedOrigin h;
  auto c = cmd_send_user_msg(std::nullopt, "cli@m", "do it", true, std::nullopt, std::nullopt);
  EXPECT_EQ(c.text, R"(<EVENT type="user-msg" from="cli@m">do it</EVENT>)");
  EXPECT_FALSE(c.restamped);
  h.origin("gw", "gateway");
  EXPECT_FALSE(cmd_send_user_msg("gw", "gw", "x", true, std::nullopt, std::nullopt).restamped);
}

TEST(ComposeSend, UserMsgFromAnAgentIsRestampedToPlainMsg) {
  TypedOrigin h;
  h.origin("r", "ready_agent");
  auto c = cmd_send_user_msg("r", "r", "x", true, std::nullopt, std::nullopt);
  EXPECT_EQ(c.text, "x");
  EXPECT_TRUE(c.restamped);
}

TEST(ComposeSend, JsonAndSealAttributesFollowFromInOrder) {
  auto c = cmd_send_user_msg(std::nullopt, "a", "b", false, R"({"k":1})", "tok");
  EXPECT_EQ(c.text, R"(<EVENT type="msg" from="a" json="{&quot;k&quot;:1}" seal="tok">b</EVENT>)");
}

TEST(ComposeSend, EmptyBodyIsEmptyWhateverWasAsked) {
  auto c = cmd_send_user_msg(std::nullopt, "a", "", true, "{}", std::nullopt);
  EXPECT_EQ(c.text, "");
  EXPECT_FALSE(c.restamped);
}

// A regression: a body with a NUL went out cut short at it, and one that was
// not UTF-8 was refused as empty.
TEST(MessageBody, ANulOrMalformedByteIsRefusedWhereItIs) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"abc\0def"s, "the body has a NUL byte at byte offset 3"},
      {"\0"s, "the body has a NUL byte at byte offset 0"},
      {"hi \xff there", "the body is not valid UTF-8 at byte offset 3"},
      {"caf\xc3", "the body is not valid UTF-8 at byte offset 3"},
      {"\xed\xa0\x80", "the body is not valid UTF-8 at byte offset 0"},
      {"a\xc0\0"s, "the body is not valid UTF-8 at byte offset 1"},  // the earlier fault wins
      {"\u00e9\0\xff"s, "the body has a NUL byte at byte offset 2"},
      {"caf\u00e9 \u6f22\u5b57 \U0001F600", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    auto read = read_message_body(c.body);
    if (!c.refusal) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, c.body);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), *c.refusal);
  }
}

TEST(SenderIdentity, ProvenOnlyWithAReadableRecord) {
  TypedOrigin h;
  EXPECT_EQ(proven_sender(std::nullopt), std::nullopt);
  EXPECT_EQ(proven_sender(""), std::nullopt);
  EXPECT_EQ(proven_sender("ghost"), std::nullopt);
  h.origin("real", "ready_agent");
  EXPECT_EQ(proven_sender("real"), "real");
}

TEST(SenderIdentity, CommandLineLabel) {
  EXPECT_EQ(cli_origin_label(std::nullopt), "cli");
  EXPECT_EQ(cli_origin_label(""), "cli");
  EXPECT_EQ(cli_origin_label("box 1"), "cli@box 1");
}

TEST(SenderIdentity, ExplicitFromWinsEvenWhenEmpty) {
  EXPECT_EQ(resolve_sender("b"), "b");
  EXPECT_EQ(resolve_sender(""), "");
}

TEST(StatusLine, ColourRule) {
  struct Case {
    std::optional<std::string_view> force;
    bool no_color;
    bool tty;
    bool colored;
  };
  for (auto c : {Case{std::nullopt, false, true, true}, Case{std::nullopt, false, false, false},
                 Case{"0", false, true, true}, Case{"1", true, false, true}, Case{"", true, false, true},
                 Case{std::nullopt, true, true, false}, Case{"0", true, true, false}}) {
    EXPECT_EQ(status_line_colored(c.force, c.no_color, c.tty), c.colored)
        << c.force.value_or("<unset>") << " " << c.no_color << " " << c.tty;
  }
}

TEST(SealSuffix, OnlyWithAToken) {
  EXPECT_EQ(with_seal_suffix("QUEUED:a", "t1"), "QUEUED:a seal=t1");
  EXPECT_EQ(with_seal_suffix("QUEUED:a", std::nullopt), "QUEUED:a");
}

}  // namespace
}  // namespace kiv::cli

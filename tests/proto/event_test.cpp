#include "proto/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::event {
namespace {

using Attrs = std::vector<Attribute>;

TEST(EventRender, WritesOneLineWithEscapes) {
  EXPECT_EQ(render_event("msg", Attrs{{"from", "a"}}, "line one\nline two"),
            "<EVENT type=\"msg\" from=\"a\">line one<br>line two</EVENT>");
  EXPECT_EQ(render_event("notify", {}, ""), "<EVENT type=\"notify\"></EVENT>");
  EXPECT_EQ(render_event("msg", Attrs{{"note", "say \"hi\"\nnow"}}, "x"),
            "<EVENT type=\"msg\" note=\"say &quot;hi&quot;&#10;now\">x</EVENT>");
}

struct EscapeCase {
  std::string raw;
  std::string attr;
  std::string body;
};

TEST(EventEscape, EntitiesAndLineBreaks) {
  const std::vector<EscapeCase> cases = {
      {"a&b", "a&amp;b", "a&amp;b"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"\"q\"", "&quot;q&quot;", "&quot;q&quot;"},
      {"a\r\nb\rc\nd", "a&#10;b&#10;c&#10;d", "a<br>b<br>c<br>d"},
      {"\r\r\n", "&#10;&#10;", "<br><br>"},
      {"it's\ttabbed", "it's\ttabbed", "it's\ttabbed"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_attr_value(c.raw), c.attr) << c.raw;
    EXPECT_EQ(escape_body(c.raw), c.body) << c.raw;
  }
}

TEST(EventEscape, RoundTripKeepsEverythingButCarriageReturns) {
  const std::vector<std::string> texts = {
      "plain",      "a & b < c > d \"e\"", "<br> stays literal", "&#10; &lt; &amp; &quot;",
      "two\nlines", "日本語 &amp;lt;"};
  for (const auto& t : texts) {
    EXPECT_EQ(unescape_attr_value(escape_attr_value(t)), t) << t;
    EXPECT_EQ(unescape_body(escape_body(t)), t) << t;
  }
  EXPECT_EQ(unescape_body(escape_body("a\r\nb\rc")), "a\nb\nc");
}

TEST(EventParse, RoundTripsRenderedBlocks) {
  const Attrs attrs = {{"from", "lab:alice@box"}, {"note", "quote \" and\nbreak"}, {"from", "second"}};
  const std::string body = "body with <br> literal\nand a real break & more";
  const auto ev = parse_event(render_event("msg", attrs, body));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, "msg");
  Attrs want = {{"type", "msg"}};
  want.insert(want.end(), attrs.begin(), attrs.end());
  EXPECT_EQ(ev->attributes, want);
  EXPECT_EQ(ev->body, body);
  EXPECT_EQ(event_sender(*ev), "lab:alice@box");  // the first of repeated names
  EXPECT_EQ(event_attr(*ev, "missing"), std::nullopt);
}

TEST(EventParse, AcceptsSurroundingWhiteSpace) {
  const auto ev = parse_event("   <EVENT type=\"x\">b</EVENT>\r\n");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, "x");
  EXPECT_EQ(ev->body, "b");
}

TEST(EventParse, RefusesWhatIsNotABlock) {
  const std::vector<std::string> texts = {
      "<EVENT type=\"x\">b</EVENT> trailing",
      "<EVENT-PART seq=\"1/2\" id=\"0000abcd\">b</EVENT-PART>",
      "<EVENT-PART seq=\"1/1\">b</EVENT>",
      "<EVENT type=\"x\" no close",
      "text <EVENT type=\"x\">b</EVENT>",
      "<event type=\"x\">b</event>",
      "",
  };
  for (const auto& t : texts) EXPECT_FALSE(parse_event(t)) << t;
}

TEST(EventParse, AttributeTextWithoutValuesGivesNoAttributes) {
  const auto ev = parse_event("<EVENT just words>body</EVENT>");
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->attributes.empty());
  EXPECT_EQ(ev->kind, std::nullopt);
  EXPECT_EQ(ev->body, "body");
}

TEST(EventParse, AttributeNamesAndUnclosedValues) {
  // The name is what follows the first blank before "=\""; an unclosed value ends the list.
  auto ev = parse_event("<EVENT type=\"t\" a=\"1\" =\"skip\" b=\"2>x</EVENT>");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->attributes, (Attrs{{"type", "t"}, {"a", "1"}}));
  ev = parse_event("<EVENT\ttype=\"t\"\tb=\"2\">x</EVENT>");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->attributes, (Attrs{{"type", "t"}, {"b", "2"}}));
}

TEST(EventBlock, RecognisesOnlyTheExactForm) {
  EXPECT_TRUE(is_event_block("<EVENT type=\"x\">b</EVENT>"));
  EXPECT_FALSE(is_event_block(" <EVENT type=\"x\">b</EVENT>"));
  EXPECT_FALSE(is_event_block("<EVENT type=\"x\">b</EVENT>\n"));
  EXPECT_FALSE(is_event_block("<EVENT>b</EVENT>"));
  EXPECT_TRUE(is_reply_or_notify("reply"));
  EXPECT_TRUE(is_reply_or_notify("notify"));
  EXPECT_FALSE(is_reply_or_notify("msg"));
}

TEST(EventMessages, StandardBlocks) {
  EXPECT_EQ(render_msg_event("alice", Attrs{{"thread", "t1"}, {"ack", "1"}}, "hi"),
            "<EVENT type=\"msg\" from=\"alice\" thread=\"t1\" ack=\"1\">hi</EVENT>");
  EXPECT_EQ(render_user_msg_event("gw", "hello\nthere"),
            "<EVENT type=\"user-msg\" from=\"gw\">hello<br>there</EVENT>");
}

TEST(EventMessages, MessageTypeDependsOnUserFlagAndSender) {
  const EndpointType gateway = parse_endpoint_type("gateway");
  const EndpointType worker = parse_endpoint_type("worker");
  EXPECT_EQ(message_event_type(true, std::nullopt), "user-msg");
  EXPECT_EQ(message_event_type(true, gateway), "user-msg");
  EXPECT_EQ(message_event_type(true, worker), "msg");
  EXPECT_EQ(message_event_type(false, std::nullopt), "msg");
  EXPECT_EQ(message_event_type(false, gateway), "msg");
}

TEST(EventSidecar, StripsOnlyWhenThereIsSomethingToStrip) {
  EXPECT_EQ(strip_sidecar_attributes("<EVENT type=\"msg\" from=\"a\">mentions trust-warning</EVENT>"),
            std::nullopt);
  EXPECT_EQ(strip_sidecar_attributes("<EVENT type=\"msg\" from=\"a\">plain</EVENT>"), std::nullopt);
  EXPECT_EQ(strip_sidecar_attributes("not a block trust-warning=\"x\""), std::nullopt);

  const std::string block = render_event(
      "msg",
      Attrs{{"from", "a"}, {"trust-warning", "new sender"}, {"x", "1 & 2"}, {"mnemonics-json", "{\"k\":1}"}},
      "body <br> and\nbreak");
  EXPECT_EQ(strip_sidecar_attributes(block),
            "<EVENT type=\"msg\" from=\"a\" x=\"1 &amp; 2\">body &lt;br&gt; and<br>break</EVENT>");
}

TEST(EventSidecar, KeepsTypeWhereItStoodAndDropsInvalidNames) {
  const std::string block = "<EVENT from=\"a\" type=\"msg\" b.ad=\"1\" trust-warning=\"w\">x</EVENT>";
  EXPECT_EQ(strip_sidecar_attributes(block), "<EVENT from=\"a\" type=\"msg\">x</EVENT>");
}

struct TypeCase {
  std::string word;
  EndpointType want;
};

TEST(EndpointTypes, ParseWords) {
  using K = EndpointType::Kind;
  const std::vector<TypeCase> cases = {
      {"ready_agent", {K::ReadyAgent, ""}},
      {"live_agent", {K::LiveAgent, ""}},
      {"psyche", {K::Psyche, ""}},
      {"worker", {K::Worker, ""}},
      {"kiv_node", {K::Node, ""}},
      {"presence_channel", {K::PresenceChannel, ""}},
      {"shell:", {K::Shell, ""}},
      {"shell:bash", {K::Shell, "bash"}},
      {"Worker", {K::Other, "Worker"}},
      {"gateway", {K::Other, "gateway"}},
      {"", {K::Other, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_endpoint_type(c.word), c.want) << c.word;
  EXPECT_TRUE(is_gateway_type(parse_endpoint_type("gateway")));
  EXPECT_FALSE(is_gateway_type(parse_endpoint_type("Gateway")));
  EXPECT_FALSE(is_gateway_type(parse_endpoint_type("shell:gateway")));
}

}  // namespace
}  // namespace kiv::event

#include "proto/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::envelope {
namespace {

struct Case {
  std::string text;
  ContextEnvelope want;
};

TEST(Envelope, SplitsContext) {
  const std::vector<Case> cases = {
      {"<live-context>\n live \n</live-context><project-context> proj </project-context>", {"live", "proj"}},
      {"<project-context>p</project-context>\n<live-context>l</live-context>", {"l", "p"}},
      {"before <project-context> only project </project-context> after", {std::nullopt, "only project"}},
      {"  just text  \n", {"just text", std::nullopt}},
      {"", {"", std::nullopt}},
      {" <live-context>never closed ", {"<live-context>never closed", std::nullopt}},
      {"<live-context>a</live-context><live-context>b</live-context>", {"a", std::nullopt}},
      {"<live-context>a</live-context>b</live-context>", {"a", std::nullopt}},
      {"<live-context >x</live-context>", {"<live-context >x</live-context>", std::nullopt}},
      {"<live-context id=\"1\">x</live-context>", {"<live-context id=\"1\">x</live-context>", std::nullopt}},
      // Nothing is unescaped: entities reach the store as written.
      {"<live-context>a &amp; &lt;b&gt;</live-context>", {"a &amp; &lt;b&gt;", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_context(c.text), c.want) << c.text;
}

TEST(Envelope, ExtractTagged) {
  EXPECT_EQ(extract_tagged("x<t> in </t>y", "t"), "in");
  EXPECT_EQ(extract_tagged("</t><t>", "t"), std::nullopt);
  EXPECT_EQ(extract_tagged("<t></t>", "t"), "");
  EXPECT_EQ(extract_tagged("<T>x</T>", "t"), std::nullopt);
}

}  // namespace
}  // namespace kiv::envelope

// The how-to topic table, its listing and its lookup.
#include "cli/howto.hpp"

#include <gtest/gtest.h>

#include "cli/helpfmt.hpp"

namespace kiv::cli {
namespace {

TEST(HowTo, ListingPadsNamesToTheLongest) {
  EXPECT_EQ(how_to_topic_list(),
            "  ready   receive messages: listener guidance + the --once fallback loop\n"
            "  send    deliver messages: send vs ring, replies, SENT vs QUEUED\n"
            "  subnet  pair machines: create vs join, the 6-digit code, reaching remote agents\n"
            "  live    run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam\n");
  EXPECT_EQ(how_to_topic_names(), (std::vector<std::string_view>{"ready", "send", "subnet", "live"}));
}

TEST(HowTo, LookupIsExactAndBodiesRender) {
  ASSERT_TRUE(find_how_to_topic("send"));
  EXPECT_FALSE(find_how_to_topic("Send"));
  for (const auto& t : how_to_topics()) {
    EXPECT_TRUE(t.body.ends_with('\n')) << t.topic;
    auto plain = helpfmt::render_help_text(t.body, false);
    EXPECT_TRUE(plain.starts_with("how-to: " + std::string(t.topic) + " — ")) << plain.substr(0, 40);
    EXPECT_EQ(plain.find('`'), std::string::npos) << t.topic;
  }
  EXPECT_TRUE(helpfmt::render_help_text(find_how_to_topic("ready")->body, true).starts_with("\x1b[1mhow-to: ready"));
}

}  // namespace
}  // namespace kiv::cli

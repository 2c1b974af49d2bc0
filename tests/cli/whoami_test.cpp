#include "cli/verbs/whoami.hpp"

#include <gtest/gtest.h>

#include "msg/msg_fixture.hpp"
#include "store/node/nodeid.hpp"

namespace kiv::cli {
namespace {

TEST(SelfPin, PlainLine) {
  EXPECT_EQ(render_self_pin("a", "ready_agent  ready=true alive=true", std::nullopt, "", {}),
            "SELF: a  ready_agent  ready=true alive=true");
}

TEST(SelfPin, DescriptionLabelAndEveryNoteInOrder) {
  info::PsycheHostError psyche{.reason = "spawn", .ts = "2026-01-01T00:00:00Z", .attempts = 1};
  ListingContext ctx{
      .psyche_host_error = &psyche, .translation_fault = "gone", .host_error = "no pty", .drop_dir = "/d"};
  EXPECT_EQ(render_self_pin("a", "st", "helper", "box (01234567…)", ctx),
            "SELF: a  st  — helper  (self @ box (01234567…))"
            "\n  psyche-host: FAILED (spawn; 1 attempt; 2026-01-01T00:00:00Z)"
            "\n  commune drop dir: /d"
            "\n  input-translation: FAILED (gone) — typed input may not reach this session; start a fresh one with "
            "`kiv endpoint start <id>`"
            "\n  host: FAILED — the daemon could not host or resume this endpoint (no pty)");
  psyche.attempts = 3;
  EXPECT_NE(render_self_pin("a", "st", "", "", ctx).find("3 attempts;"), std::string::npos);
}

TEST(SelfPin, EmptyDescriptionIsLeftOut) { EXPECT_EQ(render_self_pin("a", "st", "", "", {}), "SELF: a  st"); }

TEST(NodeLabel, MachineAndShortNodeId) {
  test::MsgHome h;
  test::ScopedEnv name("COMPUTERNAME", "  box ");
  EXPECT_EQ(node_display_label(), "this node");  // no key yet, and none is made
  EXPECT_FALSE(std::filesystem::exists(perch::node_key_path()));
  ASSERT_TRUE(nodeid::load_node_key());
  auto label = node_display_label();
  EXPECT_TRUE(label.starts_with("box (")) << label;
  EXPECT_TRUE(label.ends_with("…)")) << label;
  EXPECT_EQ(label.size(), std::string("box (").size() + 8 + std::string("…)").size());
}

}  // namespace
}  // namespace kiv::cli

// The ready verb's one-shot form, run through the built kiv.
#include <gtest/gtest.h>

#include "msg/msg_fixture.hpp"
#include "support/support.hpp"

namespace kiv::cli {
namespace {

using test::run_kiv;

const test::RunOptions kPlain{.env = {{"NO_COLOR", "1"}, {"FORCE_COLOR", std::nullopt}}};

TEST(ReadyOnce, EmptySpoolPrintsOnlyTheReadyLine) {
  test::MsgHome h;
  auto r = run_kiv({"ready", "a", "--once"}, kPlain);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "READY:a\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(h.perch("a") / "ready"));
}

TEST(ReadyOnce, BacklogIsPrintedAsEventBlocks) {
  test::MsgHome h;
  h.record("a");
  ASSERT_TRUE(spool::enqueue(h.perch("a"), "b", "first"));
  ASSERT_TRUE(spool::enqueue(h.perch("a"), "c", "second\nline"));
  auto r = run_kiv({"ready", "a", "--once"}, kPlain);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "<EVENT type=\"msg\" from=\"b\">first</EVENT>\n"
            "<EVENT type=\"msg\" from=\"c\">second<br>line</EVENT>\n");
  // Confirmed once printed: delivered for good now that the process is gone.
  for (const auto& row : h.spool_rows("a")) EXPECT_TRUE(row.delivered) << row.id;
}

TEST(ReadyOnce, BadIdIsReadyFail) {
  test::MsgHome h;
  auto r = run_kiv({"ready", "a:b", "--once"}, kPlain);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("READY_FAIL:a:b: endpoint id has a disallowed character")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kiv::cli

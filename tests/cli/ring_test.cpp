#include "cli/verbs/ring.hpp"

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

TEST(RingTimeoutText, LabelKeepsTheUnit) {
  EXPECT_EQ(ring_timeout_label(*parse_ring_timeout("2m")), "2m");
  EXPECT_EQ(ring_timeout_label(*parse_ring_timeout("90s")), "90s");
  EXPECT_EQ(ring_timeout_label(*parse_ring_timeout("30")), "30m");
  EXPECT_EQ(parse_ring_timeout("2m")->duration(), std::chrono::seconds(120));
}

TEST(RingTimeoutText, HugeMinutesSaturate) {
  auto t = parse_ring_timeout("18446744073709551615");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->duration(), std::chrono::seconds::max());
}

TEST(RingLines, TimeoutAndQueuedNoReply) {
  EXPECT_EQ(ring_timeout_message("a", "30m"), "TIMEOUT:a did not reply within 30m");
  EXPECT_EQ(queued_no_reply_line("a", "5s"),
            "QUEUED_NO_REPLY:a was not listening, so the message is spooled and still uncollected — no reply within "
            "5s. It will be delivered when a next listens.");
}

}  // namespace
}  // namespace kiv::cli

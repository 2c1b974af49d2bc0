// The ring time-out value, spool-audit lines and node status values.
#include "cli/verbvalues.hpp"

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

using Unit = RingTimeout::Unit;

TEST(RingTimeout, ReadsCountsWithTheirUnit) {
  const std::pair<std::string_view, RingTimeout> ok[] = {
      {"90s", {90, Unit::Seconds}}, {"2m", {2, Unit::Minutes}}, {"2", {2, Unit::Minutes}},
      {" 5 ", {5, Unit::Minutes}},  {"30", {30, Unit::Minutes}}, {"18446744073709551615s", {18446744073709551615u, Unit::Seconds}},
  };
  for (const auto& [text, value] : ok) EXPECT_EQ(parse_ring_timeout(text), value) << text;
  EXPECT_EQ(parse_ring_timeout("90s")->duration(), std::chrono::seconds(90));
  EXPECT_EQ(parse_ring_timeout("2")->duration(), std::chrono::seconds(120));
}

TEST(RingTimeout, RefusesWithTheUnitHintOrTheSizeMessage) {
  for (std::string_view bad : {"2h", "", "-3", "1.5", "2M", "15 s", "+3", "m"}) {
    EXPECT_EQ(parse_ring_timeout(bad).error(),
              "invalid timeout \"" + std::string(bad) +
                  "\": use a number of minutes (30), or a number with an explicit unit (90s, 2m)")
        << bad;
  }
  EXPECT_EQ(parse_ring_timeout("1234567890123456789012345").error(),
            "invalid timeout \"1234567890123456789012345\": the value does not fit");
}

TEST(SpoolAudit, LinesShowWhoTookEachRow) {
  spool::SpoolAuditRow pending{.id = 1, .from = "", .delivered = false};
  spool::SpoolAuditRow taken{.id = 2, .from = "bob", .delivered = true, .taken_leg = "drain", .taken_sid = "s1",
                             .taken_pid = std::nullopt, .taken_at_ms = 1700};
  EXPECT_EQ(spool_audit_lines("ep", {pending, taken}),
            "spool audit for ep — 2 row(s)\n"
            "  #1 from=- pending\n"
            "  #2 from=bob taken by drain sid=s1 pid=- at=1700\n");
}

TEST(NodeStatusValues, StaleFlagsCompareWithThisBuild) {
  EXPECT_EQ(daemon_pid_text(true, "4242\n"), "4242");
  EXPECT_EQ(daemon_pid_text(true, "  \n"), std::nullopt);
  EXPECT_EQ(daemon_pid_text(false, "4242"), std::nullopt);
  EXPECT_EQ(broker_stale(true, true, "0.67.2"), true);
  EXPECT_EQ(broker_stale(true, true, std::nullopt), true);
  EXPECT_EQ(broker_stale(true, true, "0.67.1"), false);
  EXPECT_EQ(broker_stale(false, true, "0.67.2"), std::nullopt);
  EXPECT_EQ(coordinator_stale(true, true, std::nullopt), std::nullopt);
  EXPECT_EQ(coordinator_stale(true, true, "0.67.0"), true);
  EXPECT_EQ(coordinator_stale(true, false, "0.67.0"), std::nullopt);
}

TEST(TextFragments, DriverNoteAndQualifier) {
  EXPECT_EQ(driver_note("desk"), " (currently driven from desk)");
  EXPECT_EQ(driver_note(""), "");
  EXPECT_EQ(qualifier_fragment("bash"), " --qualifier bash");
  EXPECT_EQ(qualifier_fragment(std::nullopt), "");
}

}  // namespace
}  // namespace kiv::cli

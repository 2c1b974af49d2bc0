// Replaying the saved startup endpoints with stand-ins for the registry, the
// engine room and the session bring-up.
#include "daemon/autostart.hpp"

#include <gtest/gtest.h>

#include "proto/emit.hpp"

namespace kiv::test {
namespace {

using autostart::Outcome;
using config::StartupEndpoint;

// Stand-ins: "er" is reserved, adapter "gone" does not resolve, "svc" is not
// a harness adapter; bring-up fails until its `succeed_on`-th call.
struct Fakes {
  int bring_ups = 0;
  int succeed_on = 1;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> sessions_seen;

  autostart::Seams seams() {
    return autostart::Seams{
        .reserved_refusal = [](std::string_view id) -> std::optional<std::string> {
          if (id == "er") return std::string("`er` is the engine room's reserved id.");
          return std::nullopt;
        },
        .harness_adapter = [](std::string_view adapter) -> std::expected<bool, std::string> {
          if (adapter == "gone") return std::unexpected(std::string("no such adapter"));
          return adapter != "svc";
        },
        .new_session_id = [] { return std::string("0123456789abcdef"); },
        .bring_up = [this](std::string_view socket, const StartupEndpoint&,
                           std::string_view session) -> std::expected<std::optional<std::uint32_t>, std::string> {
          EXPECT_EQ(socket, "broker.sock");
          sessions_seen.emplace_back(session);
          if (++bring_ups < succeed_on) return std::unexpected("attempt " + std::to_string(bring_ups) + " failed");
          return std::optional<std::uint32_t>{4242};
        },
        .pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); },
    };
  }
};

TEST(Autostart, EmptyListDoesNothing) {
  Fakes f;
  emit::Capture cap;
  EXPECT_TRUE(autostart::autostart_body("broker.sock", {}, f.seams()).empty());
  EXPECT_EQ(cap.text(), "");
}

TEST(Autostart, EachEntryEndsInOneNoticeAndOneCode) {
  Fakes f;
  emit::Capture cap;
  auto codes = autostart::autostart_body(
      "broker.sock", {{"er", "claude", {}}, {"a", "gone", {}}, {"b", "svc", {}}, {"c", "claude", "/w"}}, f.seams());
  EXPECT_EQ(codes, (std::vector{Outcome::SkippedReserved, Outcome::SkippedAdapter, Outcome::SkippedAdapter,
                                Outcome::Started}));
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{
                "ENDPOINT_AUTOSTART_SKIP:er: `er` is the engine room's reserved id. Remove this startup default (`kiv "
                "endpoint auto-start er --off`) — it was written before the reserved id was enforced.",
                "ENDPOINT_AUTOSTART_SKIP:a: saved adapter 'gone' unresolvable (no such adapter) — set it again with "
                "`kiv endpoint auto-start a`",
                "ENDPOINT_AUTOSTART_SKIP:b: saved adapter 'svc' is not a harness adapter — set it again with `kiv "
                "endpoint auto-start b`",
                "ENDPOINT_AUTOSTART:c adapter=claude session=0123456789abcdef pid=4242 (startup default)"}));
  EXPECT_EQ(f.bring_ups, 1);
}

TEST(Autostart, ThirdAttemptSucceedsAfterTwoPausesWithOneSession) {
  Fakes f;
  f.succeed_on = 3;
  emit::Capture cap;
  auto codes = autostart::autostart_body("broker.sock", {{"c", "claude", {}}}, f.seams());
  EXPECT_EQ(codes, std::vector{Outcome::Started});
  EXPECT_EQ(f.pauses, (std::vector{autostart::kRetryPause, autostart::kRetryPause}));
  EXPECT_EQ(f.sessions_seen, (std::vector<std::string>(3, "0123456789abcdef")));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.lines()[0].starts_with("ENDPOINT_AUTOSTART:c "));
}

TEST(Autostart, AlwaysFailingEntryReportsTheLastErrorAndTheNextStillRuns) {
  Fakes f;
  f.succeed_on = 4;
  emit::Capture cap;
  auto codes = autostart::autostart_body("broker.sock", {{"c", "claude", {}}, {"d", "claude", {}}}, f.seams());
  EXPECT_EQ(codes, (std::vector{Outcome::Failed, Outcome::Started}));
  EXPECT_EQ(f.pauses.size(), 2u);
  EXPECT_EQ(cap.lines()[0],
            "ENDPOINT_AUTOSTART_FAIL:c: attempt 3 failed — continuing (a saved default never blocks daemon start or "
            "other replays)");
}

}  // namespace
}  // namespace kiv::test

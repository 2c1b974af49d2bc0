// Trust warnings: the warning text, advisory overrides and the once-per-session
// markers.
#include <gtest/gtest.h>

#include "proto/addr.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "store/trust/trustwarn.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using trustwarn::OverrideError;
using trustwarn::TrustSender;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TrustWarning, BothFormsMatchGolden) {
  EXPECT_EQ(trustwarn::kDefaultAdvisory.size(), 323u);
  EXPECT_EQ(trustwarn::compose_trust_warning(TrustSender::proven("ada"), std::nullopt),
            golden("trustwarn/proven.txt"));
  EXPECT_EQ(trustwarn::compose_trust_warning(TrustSender::unproven("ab-12_C"), std::nullopt),
            golden("trustwarn/unproven.txt"));
}

TEST(TrustWarning, OverrideReplacesOnlyTheAdvisory) {
  for (const auto& sender : {TrustSender::proven("ada"), TrustSender::unproven("ab-12_C")}) {
    const auto plain = trustwarn::compose_trust_warning(sender, std::nullopt);
    const auto mine = trustwarn::compose_trust_warning(sender, std::string("  Ask me first."));
    std::string want = plain;
    want.replace(want.find(trustwarn::kDefaultAdvisory), trustwarn::kDefaultAdvisory.size(), "  Ask me first.");
    EXPECT_EQ(mine, want);
  }
  EXPECT_EQ(trustwarn::compose_trust_warning(TrustSender::unproven("n1"), std::nullopt).find("monic"),
            std::string::npos);
}

// A proven id is pasted into a shell line: one that fails the endpoint-id rule
// must never reach it.
TEST(TrustWarning, RecordHintOnlyForValidEndpointIds) {
  EXPECT_EQ(trustwarn::record_hint("ada"),
            R"(printf '%s' "<what they are to you>" | kiv endpoint monic add --target ada --triggers )"
            R"('[{"kind":"sender","pattern":"ada","regex":false}]')");
  for (const std::string& bad : std::vector<std::string>{"x'; rm -rf ~; echo '", "a b", "", "a:b", "a@b", repeat("a", 65),
                                std::string("bad\xff")}) {
    EXPECT_EQ(trustwarn::record_hint(bad), "kiv endpoint monic add --help") << bad;
    const auto text = trustwarn::compose_trust_warning(TrustSender::proven(bad), std::nullopt);
    EXPECT_TRUE(text.ends_with("this warning stops: kiv endpoint monic add --help\n")) << text;
  }
  EXPECT_EQ(trustwarn::monic_add_command("bad\xff", "x"), std::nullopt);
  EXPECT_EQ(trustwarn::record_hint("日本"),
            R"(printf '%s' "<what they are to you>" | kiv endpoint monic add --target 日本 --triggers )"
            R"('[{"kind":"sender","pattern":"日本","regex":false}]')");
}

TEST(OverrideText, LimitCountsCharactersAfterTrailingWhiteSpace) {
  struct Case {
    std::string text;
    std::expected<std::string, OverrideError> want;
  };
  const Case cases[] = {
      {repeat("a", 2000) + "  \n\n", repeat("a", 2000)},
      {repeat("a", 2001), std::unexpected(OverrideError{OverrideError::Kind::TooLong, 2001})},
      {repeat("語", 2000), repeat("語", 2000)},
      {"  " + repeat("a", 1999), std::unexpected(OverrideError{OverrideError::Kind::TooLong, 2001})},
      {" \n\t \n", std::unexpected(OverrideError{OverrideError::Kind::Empty, 0})},
      {"", std::unexpected(OverrideError{OverrideError::Kind::Empty, 0})},
      {"  keep\u3000\n", std::string("  keep")},
  };
  for (const auto& c : cases) EXPECT_EQ(trustwarn::check_override_text(c.text), c.want) << c.text.substr(0, 20);
}

TEST(OverrideText, RefusalMessages) {
  EXPECT_EQ(trustwarn::override_error_message({OverrideError::Kind::Empty, 0}),
            "an override must say something — to go back to the default advisory, withdraw it with `kiv endpoint "
            "trust-warning reset`");
  EXPECT_EQ(trustwarn::override_error_message({OverrideError::Kind::TooLong, 2001}),
            "override is 2001 characters, over the 2000-character limit — the warning is read ahead of every "
            "admitted stranger's message, and a long advisory buries the line telling the agent how to classify "
            "them");
}

TEST(Override, WriteReadResetRoundTrip) {
  ScopedHome home;
  const auto file = perch::trust_warnings_dir() / "ada";
  ASSERT_TRUE(trustwarn::write_override("ada", "  Be kind.\n\n  ").has_value());
  EXPECT_EQ(read_file(file), std::optional<std::string>("  Be kind.\n"));
  EXPECT_EQ(trustwarn::read_override("ada"), std::optional<std::string>("  Be kind."));
  const auto first = trustwarn::reset_override("ada");
  const auto second = trustwarn::reset_override("ada");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(trustwarn::read_override("ada"), std::nullopt);
}

TEST(Override, RefusedIdOrTextWritesNothing) {
  TempDir dir;
  for (const char* id : {"a:b", "a@b", ""}) {
    const auto w = trustwarn::write_override_in(dir.path(), id, "text");
    ASSERT_FALSE(w.has_value()) << id;
    EXPECT_EQ(w.error().kind, ioerr::Kind::InvalidInput);
    EXPECT_EQ(w.error().text(), addr::validate_endpoint_id(id).error().text());
    const auto r = trustwarn::reset_override_in(dir.path(), id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), addr::validate_endpoint_id(id).error().text());
    EXPECT_EQ(trustwarn::read_override_in(dir.path(), id), std::nullopt);
  }
  const auto empty = trustwarn::write_override_in(dir.path(), "ada", " \n ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ioerr::Kind::InvalidInput);
  EXPECT_EQ(empty.error().text(), trustwarn::override_error_message({OverrideError::Kind::Empty, 0}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Override, BlankOrNonUtf8FileReadsAsNone) {
  TempDir dir;
  write_file(dir.path() / "ada", " \n\t\n");
  write_file(dir.path() / "bo", std::string("x\xff\n"));
  EXPECT_EQ(trustwarn::read_override_in(dir.path(), "ada"), std::nullopt);
  EXPECT_EQ(trustwarn::read_override_in(dir.path(), "bo"), std::nullopt);
  EXPECT_EQ(trustwarn::read_override_in(dir.path(), "cy"), std::nullopt);
}

TEST(WarnedKey, NamesOnlySafeSenders) {
  EXPECT_EQ(trustwarn::warned_key(TrustSender::proven("ada")), std::optional<std::string>("endpoint-ada"));
  EXPECT_EQ(trustwarn::warned_key(TrustSender::proven("a/../b")), std::nullopt);
  EXPECT_EQ(trustwarn::warned_key(TrustSender::unproven("ab-12_C")), std::optional<std::string>("node-ab-12_C"));
  EXPECT_EQ(trustwarn::warned_key(TrustSender::unproven("n.1")), std::nullopt);
  EXPECT_EQ(trustwarn::warned_key(TrustSender::unproven("")), std::nullopt);
}

TEST(TrustWarned, OncePerSenderPerSession) {
  ScopedHome home;
  const auto ada = TrustSender::proven("ada");
  EXPECT_TRUE(trustwarn::trust_warning_due("s1", ada));
  trustwarn::mark_trust_warned("s1", ada);
  trustwarn::mark_trust_warned("s1", ada);
  EXPECT_FALSE(trustwarn::trust_warning_due("s1", ada));
  EXPECT_TRUE(fs::exists(perch::session_dir("s1") / "trust-warned" / "endpoint-ada"));
  EXPECT_TRUE(trustwarn::trust_warning_due("s2", ada));
  EXPECT_TRUE(trustwarn::trust_warning_due("s1", TrustSender::proven("bo")));
}

TEST(TrustWarned, UnmarkableSendersAreWarnedEveryTime) {
  ScopedHome home;
  for (const auto& sender : {TrustSender::unproven("n.1"), TrustSender::unproven(""), TrustSender::proven("a b")}) {
    trustwarn::mark_trust_warned("s1", sender);
    EXPECT_TRUE(trustwarn::trust_warning_due("s1", sender)) << sender.id;
  }
  EXPECT_FALSE(fs::exists(perch::session_dir("s1")));
}

// Session ids that sanitise to nothing or to dots name no session: nothing is
// marked, neither in "sessions" itself nor above it.
TEST(TrustWarned, SessionIdsNamingNoSessionMarkNothing) {
  ScopedHome home;
  const auto ada = TrustSender::proven("ada");
  for (const char* id : {"", ".", ".."}) {
    trustwarn::mark_trust_warned(id, ada);
    EXPECT_TRUE(trustwarn::trust_warning_due(id, ada)) << id;
  }
  EXPECT_FALSE(fs::exists(perch::sessions_dir()));
  EXPECT_FALSE(fs::exists(home.path() / "trust-warned"));
}

TEST(TrustWarned, FailedMarkLeavesTheSenderDue) {
  TempDir dir;
  write_file(dir.path() / "trust-warned", "a file where the directory goes");
  trustwarn::mark_trust_warned_in(dir.path(), TrustSender::proven("ada"));
  EXPECT_TRUE(trustwarn::trust_warning_due_in(dir.path(), TrustSender::proven("ada")));
}

}  // namespace
}  // namespace kiv::test

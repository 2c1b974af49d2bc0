#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "store/trust/knock_ops.hpp"

namespace kiv::knock {
namespace {

using access::OriginQualifier;
using access::SubjectKind;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

KnockCode code(std::string text, std::vector<std::string> surfaces = {}, TargetTier tier = TargetTier::Endpoint) {
  KnockCode c;
  c.code = std::move(text);
  c.target = "desk";
  c.tier = tier;
  c.surfaces = std::move(surfaces);
  c.created_ms = kT0;
  c.expires_ms = kT0 + 1000;
  return c;
}

TEST(Knocks, ExpiryBoundary) {
  KnockStore s;
  upsert_knock(s, new_knock("k1", "scout", "nodeN", "desk", TargetTier::Endpoint, {"MSG"}, false, false, kT0));
  const auto exp = s.knocks[0].expires_ms;
  EXPECT_EQ(exp, kT0 + KNOCK_TTL_MS);
  EXPECT_NE(find_knock(s, "k1", exp - 1), nullptr);
  EXPECT_EQ(find_knock(s, "k1", exp), nullptr);
  EXPECT_EQ(expire_pending_knocks(s, exp - 1), 0u);
  EXPECT_EQ(expire_pending_knocks(s, exp), 1u);
  EXPECT_EQ(s.knocks[0].state, KnockState::Expired);
  EXPECT_EQ(expire_pending_knocks(s, exp), 0u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(new_knock("k", "a", "n", "t", TargetTier::Endpoint, {}, false, false, max - 5).expires_ms, max);
}

TEST(Knocks, UpsertReplacesPendingOfSameKnockerTargetDirection) {
  KnockStore s;
  EXPECT_FALSE(upsert_knock(s, new_knock("k1", "scout", "n", "desk", TargetTier::Endpoint, {}, false, false, kT0)));
  EXPECT_TRUE(upsert_knock(s, new_knock("k2", "scout", "n", "desk", TargetTier::Endpoint, {"MSG"}, true, false, kT0 + 1)));
  ASSERT_EQ(s.knocks.size(), 1u);
  EXPECT_EQ(s.knocks[0].id, "k2");
  // The sender's own copy coexists with the inbound knock.
  EXPECT_FALSE(upsert_knock(s, as_outbound(new_knock("k3", "scout", "n", "desk", TargetTier::Endpoint, {}, false, false, kT0))));
  s.knocks[0].state = KnockState::Denied;
  EXPECT_FALSE(upsert_knock(s, new_knock("k4", "scout", "n", "desk", TargetTier::Endpoint, {}, false, false, kT0)));
  EXPECT_EQ(s.knocks.size(), 3u);
}

TEST(Knocks, FindFilterAndStamp) {
  KnockStore s;
  upsert_knock(s, new_knock("a", "x", "n", "desk", TargetTier::Endpoint, {}, false, false, kT0));
  upsert_knock(s, new_knock("b", "y", "n", "engine-room", TargetTier::Node, {}, false, false, kT0));
  upsert_knock(s, as_outbound_to_node(new_knock("c", "desk", "me", "far", TargetTier::Endpoint, {}, false, false, kT0), "nodeF"));
  EXPECT_EQ(filter_knocks(s, "desk", false, kT0).size(), 1u);
  EXPECT_EQ(filter_knocks(s, "desk", true, kT0).size(), 2u);
  EXPECT_EQ(find_knock(s, "c", kT0), nullptr);  // a copy of a knock to another node is not answered here
  EXPECT_NE(find_matching_knock(s, "c", "far", std::string_view("nodeF")), nullptr);
  EXPECT_EQ(find_matching_knock(s, "c", "far", std::nullopt), nullptr);
  EXPECT_TRUE(mark_knock_received(s, "c", kT0 + 5));
  EXPECT_EQ(s.knocks[2].receipt_ms, kT0 + 5);
  EXPECT_FALSE(mark_knock_received(s, "zz", kT0));
}

TEST(Knocks, ApprovalMayNarrowNeverWiden) {
  const auto k = new_knock("k", "x", "n", "desk", TargetTier::Endpoint, {"MSG", "WAKE"}, false, false, kT0);
  const std::vector<std::string> narrower{"wake"}, wider{"MSG", "DIGEST"};
  EXPECT_EQ(first_unrequested_surface(k, narrower), std::nullopt);
  EXPECT_EQ(first_unrequested_surface(k, wider), "DIGEST");
}

TEST(Arrivals, TenPerNodePerHour) {
  KnockStore s;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(note_arrival(s, "N", kT0 + i, ARRIVAL_LIMIT));
  EXPECT_FALSE(note_arrival(s, "N", kT0 + 10, ARRIVAL_LIMIT));
  EXPECT_TRUE(note_arrival(s, "M", kT0 + 10, ARRIVAL_LIMIT));
  // The first row is exactly an hour old: it no longer counts and is dropped.
  EXPECT_TRUE(note_arrival(s, "N", kT0 + ARRIVAL_WINDOW_MS, ARRIVAL_LIMIT));
  EXPECT_EQ(std::ranges::count(s.arrivals, std::string("N"), &ArrivalRow::node), 10);
  // Rows of other nodes are pruned too.
  note_arrival(s, "Z", kT0 + 10 * ARRIVAL_WINDOW_MS, ARRIVAL_LIMIT);
  EXPECT_EQ(s.arrivals.size(), 1u);
}

TEST(Codes, CheckOrder) {
  KnockStore s;
  s.codes.push_back(code("c1"));
  for (int i = 0; i < 10; ++i) note_arrival(s, "N", kT0, ARRIVAL_LIMIT);
  const auto arrivals = s.arrivals.size();
  EXPECT_EQ(std::get<CodeRefusal>(check_knock_code(s, "c1", "r", "N", kT0, ARRIVAL_LIMIT)), CodeRefusal::RateLimited);
  EXPECT_EQ(s.arrivals.size(), arrivals);
  EXPECT_EQ(std::get<CodeRefusal>(check_knock_code(s, "nope", "r", "M", kT0, ARRIVAL_LIMIT)), CodeRefusal::NoSuchCode);
  EXPECT_EQ(s.arrivals.size(), arrivals + 1);
  EXPECT_EQ(std::get<CodeRefusal>(check_knock_code(s, "c1", "r", "M", kT0 + 1000, ARRIVAL_LIMIT)), CodeRefusal::Expired);
  s.codes[0].consumed_by = "someone";
  EXPECT_EQ(std::get<CodeRefusal>(check_knock_code(s, "c1", "r", "M", kT0 + 1000, ARRIVAL_LIMIT)),
            CodeRefusal::AlreadyUsed);
  EXPECT_EQ(code_refusal_text(CodeRefusal::AlreadyUsed), "that code has already been used \u2014 codes are single-use");
  EXPECT_EQ(code_refusal_text(CodeRefusal::Expired), code_refusal_text(CodeRefusal::NoSuchCode));
}

TEST(Codes, SpentOnceByTheFirstTicket) {
  KnockStore s;
  s.codes.push_back(code("c1"));
  const auto t1 = std::get<RedeemTicket>(check_knock_code(s, "c1", "alice", "N", kT0, ARRIVAL_LIMIT));
  const auto t2 = std::get<RedeemTicket>(check_knock_code(s, "c1", "bob", "M", kT0, ARRIVAL_LIMIT));
  EXPECT_TRUE(mark_code_consumed(s, t1));
  EXPECT_FALSE(mark_code_consumed(s, t2));
  EXPECT_EQ(s.codes[0].consumed_by, "alice");
}

TEST(Codes, GrantPlan) {
  const Redeemer by_endpoint{"scout", "nodeN"}, by_humans{std::nullopt, "nodeN"};
  const access::Subject node{SubjectKind::Node, "nodeN"};
  auto p = grant_plan(code("c", {"MSG", "DIGEST"}), by_endpoint);
  EXPECT_EQ(p.rules, (std::vector<PlannedRule>{{{SubjectKind::SenderEndpoint, "scout"}, {"MSG"}, OriginQualifier::Any},
                                                {node, {"DIGEST"}, OriginQualifier::Any}}));
  EXPECT_FALSE(p.from_engine_room);
  EXPECT_EQ(p.target, "desk");
  p = grant_plan(code("c", {"msg", "DIGEST"}), by_humans);
  EXPECT_EQ(p.rules, (std::vector<PlannedRule>{{node, {"msg"}, OriginQualifier::User}, {node, {"DIGEST"}, OriginQualifier::Any}}));
  p = grant_plan(code("c", {}, TargetTier::Node), by_endpoint);
  EXPECT_EQ(p.rules, (std::vector<PlannedRule>{{node, {}, OriginQualifier::Any}}));
  EXPECT_TRUE(p.from_engine_room);
  EXPECT_EQ(redeemer_node(by_humans), "nodeN");
}

TEST(PreAuths, CodePreAuthDefaultsAndSingleUse) {
  KnockStore s;
  upsert_pre_auth(s, {PreAuthKey::Code, "c1", PreAuthSide::OpensOwnSide, "desk", "", {}, "", false});
  const std::vector<std::string> surfaces{"MSG"};
  auto g = take_matching_pre_auths(s, "c1", "scout", surfaces);
  EXPECT_EQ(g, (std::vector<PreAuthGrant>{{PreAuthSide::OpensOwnSide, "desk", "scout", {"MSG"}}}));
  EXPECT_TRUE(take_matching_pre_auths(s, "c1", "scout", surfaces).empty());
  EXPECT_TRUE(s.pre_auths[0].consumed);
}

TEST(PreAuths, UpsertFindConsumeRemove) {
  KnockStore s;
  upsert_pre_auth(s, {PreAuthKey::Knock, "k", PreAuthSide::OpensOwnSide, "desk", "a", {}, "", false});
  upsert_pre_auth(s, {PreAuthKey::Knock, "k", PreAuthSide::OpensOwnSide, "desk", "b", {}, "", false});
  ASSERT_EQ(s.pre_auths.size(), 1u);
  EXPECT_EQ(s.pre_auths[0].subject, "b");
  EXPECT_TRUE(consume_pre_auth(s, PreAuthKey::Knock, "k"));
  EXPECT_EQ(find_pre_auth(s, PreAuthKey::Knock, "k"), nullptr);
  EXPECT_FALSE(remove_pre_auth(s, PreAuthKey::Knock, "k"));  // only a spent one is left
  EXPECT_EQ(s.pre_auths.size(), 1u);
  upsert_pre_auth(s, {PreAuthKey::Knock, "k", PreAuthSide::OpensOwnSide, "desk", "c", {}, "", false});
  EXPECT_EQ(s.pre_auths.size(), 2u);
  EXPECT_TRUE(remove_pre_auth(s, PreAuthKey::Knock, "k"));
  EXPECT_EQ(s.pre_auths.size(), 1u);
}

TEST(PreAuths, SettledByTheAnswer) {
  using OK = KnockPreAuthOutcome::Kind;
  KnockStore s;
  upsert_pre_auth(s, {PreAuthKey::Knock, "k", PreAuthSide::OpensOwnSide, "desk", "far", {"MSG"}, "", false});
  EXPECT_EQ(take_pre_auth_for_exchange(s, "k", "far", "", true).kind, OK::NotFound);  // no answerer node: never settled
  s.pre_auths[0].answerer_node = "nodeF";
  EXPECT_EQ(take_pre_auth_for_exchange(s, "k", "far", "nodeX", true).kind, OK::NotFound);
  auto taken = take_pre_auth_for_exchange(s, "k", "far", "nodeF", true);
  EXPECT_EQ(taken.kind, OK::Taken);
  EXPECT_EQ(taken.owner, "desk");
  EXPECT_EQ(taken.surfaces, (std::vector<std::string>{"MSG"}));
  EXPECT_TRUE(s.pre_auths[0].consumed);
  upsert_pre_auth(s, {PreAuthKey::Knock, "k2", PreAuthSide::OpensOwnSide, "desk", "far", {}, "nodeF", false});
  EXPECT_EQ(take_pre_auth_for_exchange(s, "k2", "far", "nodeF", false).kind, OK::Removed);
  EXPECT_EQ(s.pre_auths.size(), 1u);
}

TEST(Exchanges, FoundOnlyForASpentCode) {
  KnockStore s;
  s.codes.push_back(code("c1"));
  record_consumed_exchange(s, {"c1", "r1", "scout", "nodeN", true});
  EXPECT_FALSE(find_consumed_exchange(s, "c1", "r1", "scout", "nodeN"));
  s.codes[0].consumed_by = "scout";
  auto e = find_consumed_exchange(s, "c1", "r1", "scout", "nodeN");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->reverse_requested);
  EXPECT_FALSE(find_consumed_exchange(s, "c1", "r2", "scout", "nodeN"));
  EXPECT_FALSE(find_consumed_exchange(s, "c9", "r1", "scout", "nodeN"));
}

TEST(Approvals, OutcomeTexts) {
  auto a = approval_outcome({"MSG"}, {}, "x");
  EXPECT_EQ(a.text(), "approved \u2014 granted MSG");
  EXPECT_FALSE(approval_leaves_pending(a));
  a = approval_outcome({"MSG"}, {"RC_VIEW", "RC_ATTACH"}, "the engine room");
  EXPECT_EQ(a.text(),
            "PARTIALLY approved \u2014 granted MSG; RC_VIEW, RC_ATTACH still pending, which only the engine room can "
            "answer");
  EXPECT_TRUE(approval_leaves_pending(a));
  a = approval_outcome({}, {"MSG"}, "the engine room");
  EXPECT_EQ(a.text(), "not approved \u2014 MSG stays pending, which only the engine room can answer");
  EXPECT_TRUE(approval_leaves_pending(a));
}

TEST(Codes, WellFormedSecrets) {
  auto c = code(std::string(20, 'a'));
  c.form = CodeForm::Sealed;
  EXPECT_TRUE(secret_is_well_formed(c));
  for (std::size_t n : {19u, 21u}) {
    c.code = std::string(n, 'F');
    EXPECT_FALSE(secret_is_well_formed(c)) << n;
  }
  c.form = CodeForm::Legacy;
  c.code = std::string(31, '0');
  EXPECT_FALSE(secret_is_well_formed(c));
  for (std::size_t n : {32u, 40u}) {
    c.code = std::string(n, 'B');
    EXPECT_TRUE(secret_is_well_formed(c)) << n;
  }
  c.code = std::string(31, '0') + "g";
  EXPECT_FALSE(secret_is_well_formed(c));
}

}  // namespace
}  // namespace kiv::knock

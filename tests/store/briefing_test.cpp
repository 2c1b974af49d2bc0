// The engine-room briefing: label book, ruleset rows and table, the rendered
// briefing and its delivery into the engine room's spool.
#include <gtest/gtest.h>

#include "proto/identity.hpp"
#include "store/delivery/spool.hpp"
#include "store/node/nodeid.hpp"
#include "store/node/perch.hpp"
#include "store/node/roster.hpp"
#include "store/scoped_home.hpp"
#include "store/trust/access_write.hpp"
#include "store/trust/briefing.hpp"
#include "store/trust/engineroom.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using access::AccessRule;
using access::Mode;
using access::OriginQualifier;
using access::Provenance;
using access::RuleDecision;
using access::Subject;
using access::SubjectKind;

AccessRule rule(SubjectKind kind, std::string value, std::vector<std::string> surfaces,
                RuleDecision decision = RuleDecision::Allow, OriginQualifier origin = OriginQualifier::Any,
                Provenance provenance = Provenance::Manual) {
  return AccessRule{Subject{kind, std::move(value)}, std::move(surfaces), origin, provenance, decision};
}

// Node-tier rules and the rules of two endpoints, stored out of order.
access::AccessStore sample_access() {
  auto store = access::empty_access_store();
  store.node.rules.push_back(rule(SubjectKind::Node, "aa11", {}));
  store.node.modes.all = Mode::Closed;
  store.endpoints.push_back(
      {"zeta", {rule(SubjectKind::SubnetWildcard, "home", {"DISCOVER", "WEB"}, RuleDecision::Deny)}, {}});
  store.endpoints.push_back({"alpha",
                             {rule(SubjectKind::SenderEndpoint, "bob", {"MSG"}, RuleDecision::Allow,
                                   OriginQualifier::User, Provenance::KnockApprove)},
                             {}});
  access::set_captured_subnet_all_mode(store, "home", Mode::Closed);
  return store;
}

subnet::SubnetStore sample_subnets() {
  subnet::SubnetStore store;
  subnet::SubnetRecord work;
  work.name = "work";
  work.declared_seen = subnet::DeclaredSeen{Mode::Open, 5};
  subnet::SubnetRecord home;
  home.name = "home";
  store.subnets = {work, home};
  return store;
}

briefing::EngineRoomBriefing sample_briefing(bool offline, std::optional<std::string> bringup) {
  const briefing::NodeLabelBook labels = {{"aa11", "lab-box"}};
  return briefing::gather_briefing_from(sample_access(), sample_subnets(), std::string("home"), labels, offline,
                                        std::move(bringup));
}

TEST(Briefing, BothFormsMatchGolden) {
  EXPECT_EQ(briefing::render_briefing(sample_briefing(true, std::nullopt)), golden("briefing/briefing_plain.txt"));
  EXPECT_EQ(briefing::render_briefing(sample_briefing(false, "work")), golden("briefing/briefing_bringup.txt"));
}

TEST(Briefing, GatherSortsPostureListsAndRows) {
  const auto b = sample_briefing(true, std::nullopt);
  EXPECT_EQ(b.anchor_subnet, "home");
  EXPECT_EQ(b.captured, (std::vector<briefing::SubnetMode>{{"home", Mode::Closed}}));
  EXPECT_EQ(b.pending, (std::vector<briefing::SubnetMode>{{"work", Mode::Open}}));
  ASSERT_EQ(b.rules.size(), 3u);
  // "node" falls alphabetically between the endpoint ids.
  EXPECT_EQ(b.rules[0].scope, "alpha");
  EXPECT_EQ(b.rules[1].scope, "node");
  EXPECT_EQ(b.rules[2].scope, "zeta");
}

TEST(Briefing, BareNodeBriefsWithoutAnchorPendingOrRules) {
  const auto b = briefing::gather_briefing_from(access::empty_access_store(), {}, std::nullopt, {}, false,
                                                std::nullopt);
  const auto text = briefing::render_briefing(b);
  EXPECT_TRUE(text.starts_with("ENGINE ROOM — session briefing\n\nWhat you are answerable for:\n")) << text;
  EXPECT_EQ(text.find("anchor subnet"), std::string::npos);
  EXPECT_NE(text.find("\n  this node          not set (the chain bottoms out open)\n"), std::string::npos);
  EXPECT_NE(text.find("\nPending declarations: none — every subnet you hold is enforcing what it declares.\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("(no rules — every decision comes from the posture tiers above)\n")) << text;
}

TEST(RulesetTable, EmptyTableHasHeaderSeparatorAndNote) {
  EXPECT_EQ(briefing::render_ruleset_table({}),
            "| SCOPE | TIER | SUBJECT | SURFACE | ORIGIN | DECISION | FROM |\n"
            "| ----- | ---- | ------- | ------- | ------ | -------- | ---- |\n"
            "(no rules — every decision comes from the posture tiers above)\n");
}

TEST(RulesetTable, BarsAreEscapedAndWidthsCountCharacters) {
  briefing::RulesetRow row{"node", "node-rule", "endpoint:a|b", std::nullopt, "every", "allow", std::nullopt,
                           "manual", "x"};
  briefing::RulesetRow wide{"日本語語語", "node-rule", "s", std::nullopt, "every", "allow", std::nullopt, "manual", "x"};
  const auto text = briefing::render_ruleset_table(std::vector{row, wide});
  // The escaped subject is 13 characters; the kanji scope 5 characters, 15 bytes.
  EXPECT_NE(text.find("| node  | node-rule | endpoint:a\\|b | every   | -      | allow    | manual |\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("| 日本語語語 | node-rule | s             |"), std::string::npos) << text;
  EXPECT_NE(text.find("| ----- | --------- | ------------- |"), std::string::npos) << text;
}

TEST(RulesetRows, NodeSubjectLabelShowsInTableNotInJsonSubject) {
  const auto labeler = [](std::string_view node) -> std::optional<std::string> {
    if (node == "aa11") return "  lab-box ";
    if (node == "bb22") return "   ";
    return std::nullopt;
  };
  const auto labelled = briefing::row_for_rule("node", "node-rule", rule(SubjectKind::Node, "aa11", {}), labeler);
  EXPECT_EQ(labelled.subject_label, std::optional<std::string>("lab-box"));
  EXPECT_EQ(briefing::serialize_ruleset_row(labelled),
            R"({"scope":"node","tier":"node-rule","subject":"node:aa11","subject_label":"lab-box",)"
            R"("surface":"every","decision":"allow","provenance":"manual",)"
            R"("remove":"kiv node access remove --surfaces ALL --node aa11"})");
  const auto blank = briefing::row_for_rule("node", "node-rule", rule(SubjectKind::Node, "bb22", {}), labeler);
  EXPECT_EQ(blank.subject_label, std::nullopt);
  const auto table = briefing::render_ruleset_table(std::vector{labelled, blank});
  EXPECT_NE(table.find("| node:lab-box |"), std::string::npos) << table;
  EXPECT_NE(table.find("| node:bb22    |"), std::string::npos) << table;
}

TEST(RulesetRows, OriginAndSurfacesAsStored) {
  const auto row = briefing::row_for_rule(
      "alpha", "endpoint-rule",
      rule(SubjectKind::SenderEndpoint, "bob", {"WEB", "MSG"}, RuleDecision::Deny, OriginQualifier::Agent), nullptr);
  EXPECT_EQ(row.surface, "WEB,MSG");
  EXPECT_EQ(row.decision, "deny");
  EXPECT_EQ(row.origin, std::optional<std::string>("agent"));
  EXPECT_EQ(row.remove, "kiv endpoint access remove alpha --surfaces WEB,MSG --endpoint bob --origin agent");
  const auto any = briefing::row_for_rule("alpha", "endpoint-rule", rule(SubjectKind::SubnetWildcard, "x", {}),
                                          nullptr);
  EXPECT_EQ(briefing::serialize_ruleset_row(any).find("origin"), std::string::npos);
}

TEST(RulesetRows, KeepPredicateSeesEachRuleWithItsScope) {
  std::vector<std::string> scopes;
  const auto rows = briefing::ruleset_rows(
      sample_access(),
      [&scopes](std::string_view scope, const AccessRule&) {
        scopes.emplace_back(scope);
        return scope != "zeta";
      },
      nullptr);
  EXPECT_EQ(scopes, (std::vector<std::string>{"node", "zeta", "alpha"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].scope, "alpha");
  EXPECT_EQ(rows[1].scope, "node");
}

TEST(RulesetRows, AbsentOptionalSortsFirst) {
  briefing::RulesetRow a{"s", "t", "u", std::nullopt, "v", "w", std::nullopt, "p", "r"};
  auto b = a;
  b.subject_label = "";
  EXPECT_TRUE(briefing::ruleset_row_order(a, b));
  EXPECT_FALSE(briefing::ruleset_row_order(b, a));
}

TEST(NodeLabels, LaterRosterRowWinsAndThisNodeIsItsMachineName) {
  const std::vector<briefing::RosterMember> roster = {{"AA11", "first"}, {"bb22", "other"}, {"aa11", "second"},
                                                      {"cc33", "roster-says"}};
  const auto book = briefing::node_label_book_from(roster, std::string("CC33"), std::string("my-box"));
  EXPECT_EQ(briefing::node_label(book, "aa11"), std::optional<std::string>("second"));
  EXPECT_EQ(briefing::node_label(book, "AA11"), std::optional<std::string>("second"));
  EXPECT_EQ(briefing::node_label(book, "cc33"), std::optional<std::string>("my-box"));
  EXPECT_EQ(briefing::node_label(book, "dd44"), std::nullopt);
  EXPECT_EQ(briefing::node_label_book_from(roster, std::string("cc33"), std::nullopt).at("cc33"), "roster-says");
}

TEST(NodeLabels, OwnKeyIsLabelledOnlyWhenItExists) {
  ScopedHome home;
  ScopedEnv name("COMPUTERNAME", "  bench-7 ");
  EXPECT_TRUE(briefing::node_label_book().empty());
  const auto key = nodeid::load_node_key();
  ASSERT_TRUE(key.has_value());
  const auto self = identity::pubkey_hex(identity::verifying_key(*key));
  const auto book = briefing::node_label_book();
  EXPECT_EQ(book, (briefing::NodeLabelBook{{self, "bench-7"}}));
}

TEST(Briefing, GatheredFromTheStoresTakesTheAnchorAndTheRosterLabels) {
  ScopedHome home;
  EXPECT_EQ(briefing::gather_briefing(false, std::nullopt).anchor_subnet, "");
  ASSERT_TRUE(engineroom::provision_engine_room(perch::engine_room_path(), "lab", "claude", 1));
  roster::RosterStore r;
  roster::upsert_member(r, "lab", "AB12", "first-box", "m1", std::nullopt, "1", 1);
  roster::upsert_member(r, "ops", "ab12", "later-box", "m1", std::nullopt, "1", 1);
  ASSERT_TRUE(roster::save_roster(r));
  const auto b = briefing::gather_briefing(true, std::string("lab"));
  EXPECT_EQ(b.anchor_subnet, "lab");
  EXPECT_TRUE(b.controller_offline);
  EXPECT_EQ(b.bringup_subnet, std::optional<std::string>("lab"));
  EXPECT_EQ(briefing::node_label(briefing::node_label_book(), "ab12"), std::optional<std::string>("later-box"));
}

TEST(Briefing, SeatBriefingIsSpooledFromTheEngineRoomSender) {
  TempDir perch;
  const auto b = sample_briefing(true, std::nullopt);
  ASSERT_TRUE(briefing::render_seat_briefing(perch.path(), b).has_value());
  const auto first = spool::first_pending(perch.path(), std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->from, "kiv-engine-room");
  EXPECT_EQ((*first)->body, golden("briefing/briefing_plain.txt"));
}

}  // namespace
}  // namespace kiv::test

#include <gtest/gtest.h>

#include "store/trust/access_chain.hpp"
#include "store/trust/access_write.hpp"

namespace kiv::access {
namespace {

using K = RuleWriteRefusal::Kind;

AccessRule node_rule(std::string n, RuleDecision d, std::vector<std::string> s = {},
                     OriginQualifier o = OriginQualifier::Any) {
  return {{SubjectKind::Node, std::move(n)}, std::move(s), o, Provenance::Manual, d};
}
AccessRule ep_rule(std::string id, RuleDecision d, std::vector<std::string> s = {}) {
  return {{SubjectKind::SenderEndpoint, std::move(id)}, std::move(s), OriginQualifier::Any, Provenance::Manual, d};
}
RuleEdit on_desk(AccessRule r, bool remove = false) { return {std::move(r), "desk", remove}; }

template <class T>
const T* as(const RuleWriteResult& r) {
  return std::get_if<T>(&r);
}

TEST(RuleWrites, NodeTierNeedsEngineRoomBeforeAnything) {
  AccessStore s;
  for (bool remove : {false, true}) {
    auto r = assess_rule_write(s, {ep_rule("x", RuleDecision::Allow), std::nullopt, remove}, false, true);
    ASSERT_TRUE(as<RuleWriteRefusal>(r));
    EXPECT_EQ(as<RuleWriteRefusal>(r)->kind, K::NodeScopeNeedsEngineRoom);
  }
  EXPECT_EQ(*as<RuleWriteOutcome>(assess_rule_write(s, {ep_rule("x", RuleDecision::Allow), std::nullopt}, true, false)),
            RuleWriteOutcome::Added);
  EXPECT_EQ(s.node.rules.size(), 1u);
}

TEST(RuleWrites, WholeNodeNeedsConfirmation) {
  AccessStore s;
  auto r = assess_rule_write(s, on_desk(node_rule("N", RuleDecision::Allow)), false, false);
  ASSERT_TRUE(as<RuleWriteRefusal>(r));
  EXPECT_EQ(as<RuleWriteRefusal>(r)->text(),
            "this grant admits every endpoint on N \u2014 not just the one named. Re-run with --admit-node to confirm "
            "you mean that");
  EXPECT_TRUE(s.endpoints.empty());
  // Origin user does not admit the whole node.
  EXPECT_EQ(*as<RuleWriteOutcome>(assess_rule_write(
                s, on_desk(node_rule("N", RuleDecision::Allow, {}, OriginQualifier::User)), false, false)),
            RuleWriteOutcome::Added);
  // Removing a deny opens; removing an allow does not.
  EXPECT_TRUE(admits_whole_node(on_desk(node_rule("N", RuleDecision::Deny), true)));
  EXPECT_FALSE(admits_whole_node(on_desk(node_rule("N", RuleDecision::Allow), true)));
  EXPECT_FALSE(admits_whole_node(on_desk(ep_rule("N", RuleDecision::Allow))));
}

TEST(RuleWrites, EndpointsCannotGrantNodesOnClosedSurfaces) {
  AccessStore s;
  s.endpoints.push_back({"desk", {}, Modes{std::nullopt, {{"WAKE", Mode::Closed}}}});
  auto r = assess_rule_write(s, on_desk(node_rule("N", RuleDecision::Allow, {"WAKE", "MSG"})), false, true);
  ASSERT_TRUE(as<RuleWriteRefusal>(r));
  EXPECT_EQ(as<RuleWriteRefusal>(r)->text(),
            "this node does not let an endpoint admit a whole node on WAKE (posture is closed); the engine room can do "
            "it \u2014 `kiv node access ...`");
  s.endpoints_can_grant_nodes = true;
  EXPECT_TRUE(as<RuleWriteOutcome>(
      assess_rule_write(s, on_desk(node_rule("N", RuleDecision::Allow, {"WAKE", "MSG"})), false, true)));
  s.endpoints_can_grant_nodes = false;
  r = assess_rule_write(s, on_desk(node_rule("M", RuleDecision::Allow, {"MSG"})), false, true);
  ASSERT_TRUE(as<RuleWriteRefusal>(r));
  EXPECT_NE(as<RuleWriteRefusal>(r)->text().find("on MSG (posture is open)"), std::string::npos);
  // The engine room passes both guards.
  EXPECT_TRUE(as<RuleWriteOutcome>(
      assess_rule_write(s, on_desk(node_rule("M", RuleDecision::Allow, {"MSG"})), true, false)));
}

TEST(RuleWrites, SpecDecidesAddReplaceUnchanged) {
  AccessStore s;
  EXPECT_EQ(apply_rule_edit(s, on_desk(node_rule("N", RuleDecision::Deny, {"WAKE", "MSG"}))), RuleWriteOutcome::Added);
  auto again = node_rule("N", RuleDecision::Deny, {"WAKE", "MSG"});
  again.provenance = Provenance::KnockApprove;
  EXPECT_EQ(apply_rule_edit(s, on_desk(again)), RuleWriteOutcome::Unchanged);
  EXPECT_EQ(s.endpoints[0].rules[0].provenance, Provenance::KnockApprove);
  EXPECT_EQ(apply_rule_edit(s, on_desk(node_rule("N", RuleDecision::Allow, {"MSG", "WAKE", "MSG"}))),
            RuleWriteOutcome::Replaced);
  EXPECT_EQ(s.endpoints[0].rules.size(), 1u);
  EXPECT_EQ(s.endpoints[0].rules[0].surfaces, (std::vector<std::string>{"MSG", "WAKE", "MSG"}));
  EXPECT_EQ(apply_rule_edit(s, on_desk(node_rule("N", RuleDecision::Allow, {"msg"}))), RuleWriteOutcome::Added);
}

TEST(RuleWrites, RemovalPrunesEmptyEntries) {
  AccessStore s;
  EXPECT_EQ(apply_rule_edit(s, on_desk(ep_rule("x", RuleDecision::Allow), true)), RuleWriteOutcome::Unchanged);
  EXPECT_TRUE(s.endpoints.empty());
  apply_rule_edit(s, on_desk(ep_rule("x", RuleDecision::Allow)));
  EXPECT_EQ(apply_rule_edit(s, on_desk(ep_rule("x", RuleDecision::Deny), true)), RuleWriteOutcome::Removed);
  EXPECT_TRUE(s.endpoints.empty());
}

TEST(RuleWrites, RemovalCommand) {
  AccessRule r{{SubjectKind::SubnetWildcard, "home"}, {"MSG", "WAKE"}, OriginQualifier::User, Provenance::Manual,
               RuleDecision::Allow};
  EXPECT_EQ(rule_removal_command("node", r), "kiv node access remove --surfaces MSG,WAKE --any-of home --origin user");
  r.surfaces.clear();
  r.origin = OriginQualifier::Any;
  EXPECT_EQ(rule_removal_command("node", r), "kiv node access remove --surfaces ALL --any-of home");
  EXPECT_EQ(rule_removal_command("desk", ep_rule("scout", RuleDecision::Deny)),
            "kiv endpoint access remove desk --surfaces ALL --endpoint scout");
  EXPECT_EQ(rule_removal_command("desk", node_rule("ab", RuleDecision::Deny, {"DIGEST"}, OriginQualifier::Agent)),
            "kiv endpoint access remove desk --surfaces DIGEST --node ab --origin agent");
  EXPECT_EQ(rule_scope_label({ep_rule("x", RuleDecision::Allow), std::nullopt}), "node");
  EXPECT_EQ(rule_scope_label(on_desk(ep_rule("x", RuleDecision::Allow))), "desk");
}

TEST(RuleWrites, Postures) {
  AccessStore s;
  EXPECT_EQ(effective_posture(s, "desk", "MSG"), Mode::Open);
  s.captured_subnets = {{"a", Modes{Mode::Open, {}}}, {"b", Modes{Mode::Closed, {}}}};
  EXPECT_EQ(effective_posture(s, "desk", "MSG"), Mode::Closed);
  set_node_all_mode(s, Mode::Open);
  EXPECT_EQ(effective_posture(s, "desk", "MSG"), Mode::Open);

  set_node_surface_mode(s, "DISCOVER", Mode::Open);
  set_node_surface_mode(s, "discover", Mode::Closed);
  EXPECT_EQ(s.node.modes.per_surface, (std::map<std::string, Mode>{{"discover", Mode::Closed}}));
  EXPECT_EQ(node_per_surface_mode(s, "DISCOVER"), Mode::Closed);
  EXPECT_TRUE(clear_node_surface_mode(s, "Discover"));
  EXPECT_FALSE(clear_node_surface_mode(s, "Discover"));

  set_captured_subnet_all_mode(s, "c", Mode::Closed);
  set_captured_subnet_all_mode(s, "a", Mode::Closed);
  EXPECT_EQ(s.captured_subnets.size(), 3u);
  EXPECT_EQ(captured_subnet_all_mode(s, "a"), Mode::Closed);
  EXPECT_EQ(captured_subnet_all_mode(s, "zzz"), std::nullopt);
}

TEST(RuleWrites, EndpointEntries) {
  AccessStore s;
  ensure_endpoint_acl(s, "desk").modes.per_surface["MSG"] = Mode::Open;
  EXPECT_FALSE(close_unset_endpoint_posture(s, "desk"));
  EXPECT_FALSE(s.endpoints[0].modes.all);
  EXPECT_TRUE(close_unset_endpoint_posture(s, "other"));
  EXPECT_EQ(s.endpoints[1].modes.all, Mode::Closed);

  s.endpoints[0].rules = {node_rule("N", RuleDecision::Allow), node_rule("N", RuleDecision::Deny, {"MSG"}),
                          ep_rule("N", RuleDecision::Allow)};
  EXPECT_TRUE(remove_endpoint_rules_matching(s, "desk", "N"));
  EXPECT_EQ(s.endpoints[0].rules.size(), 1u);
  EXPECT_FALSE(remove_endpoint_rules_matching(s, "nobody", "N"));
  EXPECT_EQ(rule_sender_ids(s), (std::vector<std::string>{"N"}));
  EXPECT_TRUE(remove_endpoint_acl(s, "desk"));
  EXPECT_FALSE(remove_endpoint_acl(s, "desk"));
}

TEST(RuleWrites, NodeSubjectCharacters) {
  EXPECT_TRUE(node_subject_chars_ok("0123456789abcdefABCDEF"));
  EXPECT_FALSE(node_subject_chars_ok("abcg"));
  EXPECT_FALSE(node_subject_chars_ok("ab cd"));
}

TEST(RuleWrites, FullyClosed) {
  AccessStore s;
  s.endpoints.push_back({"desk", {}, Modes{Mode::Closed, {}}});
  EXPECT_TRUE(endpoint_fully_closed(s, "desk"));
  s.node.rules.push_back(ep_rule("x", RuleDecision::Allow, {"MSG"}));
  EXPECT_TRUE(has_allow_rule_for_surface(s, "desk", "msg"));
  EXPECT_FALSE(endpoint_fully_closed(s, "desk"));
  EXPECT_FALSE(endpoint_fully_closed(AccessStore{}, "desk"));
}

}  // namespace
}  // namespace kiv::access

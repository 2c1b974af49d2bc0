// The decision chain walked table by table: rules at endpoint, node and subnet
// level, postures of every tier, local and remote senders, every surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "store/trust/access_chain.hpp"
#include "store/trust/surface.hpp"

namespace kiv::access {
namespace {

using K = DecisionSource::Kind;
constexpr std::string_view kN = "nodeN";
constexpr std::string_view kOther = "nodeO";

AccessRule rule(SubjectKind kind, std::string value, RuleDecision d, std::vector<std::string> surfaces = {},
                OriginQualifier origin = OriginQualifier::Any) {
  return {{kind, std::move(value)}, std::move(surfaces), origin, Provenance::Manual, d};
}
AccessRule allow_ep(std::string id, std::vector<std::string> s = {}) {
  return rule(SubjectKind::SenderEndpoint, std::move(id), RuleDecision::Allow, std::move(s));
}
AccessRule deny_node(std::string n, std::vector<std::string> s = {}) {
  return rule(SubjectKind::Node, std::move(n), RuleDecision::Deny, std::move(s));
}
AccessRule allow_node(std::string n, std::vector<std::string> s = {}) {
  return rule(SubjectKind::Node, std::move(n), RuleDecision::Allow, std::move(s));
}
AccessRule subnet_rule(std::string n, RuleDecision d) { return rule(SubjectKind::SubnetWildcard, std::move(n), d); }

Modes blanket(Mode m) { return Modes{m, {}}; }
Modes per(std::string surface, Mode m) { return Modes{std::nullopt, {{std::move(surface), m}}}; }

AccessQuery remote(std::string surface, std::optional<std::string> ep = "scout", std::vector<std::string> subnets = {}) {
  AccessQuery q;
  q.target = "desk";
  q.surface = std::move(surface);
  q.sender_node = kN;
  q.sender_subnets = std::move(subnets);
  q.sender_endpoint = std::move(ep);
  return q;
}
AccessQuery local(std::string surface, std::optional<std::string> ep = "scout") {
  auto q = remote(std::move(surface), std::move(ep));
  q.local_sender = true;
  return q;
}

struct Case {
  std::string name;
  AccessStore store;
  AccessQuery query;
  bool allowed;
  DecisionSource source;
};

AccessStore with_desk(std::vector<AccessRule> rules, Modes modes = {}) {
  AccessStore s;
  s.endpoints.push_back({"desk", std::move(rules), std::move(modes)});
  return s;
}
AccessStore with_node(std::vector<AccessRule> rules, Modes modes = {}) {
  AccessStore s;
  s.node = {std::move(rules), std::move(modes)};
  return s;
}
AccessStore captured(std::vector<CapturedSubnetModes> c) {
  AccessStore s;
  s.captured_subnets = std::move(c);
  return s;
}
DecisionSource src(K k, std::optional<Subject> subject = std::nullopt) { return {k, std::move(subject)}; }
Subject ep(std::string id) { return {SubjectKind::SenderEndpoint, std::move(id)}; }
Subject node(std::string n) { return {SubjectKind::Node, std::move(n)}; }

std::vector<Case> cases() {
  std::vector<Case> out;
  // Open by default: every surface, MSG included, with no opinion anywhere.
  for (const auto& code : surface_code_list()) {
    out.push_back({"empty store " + code, {}, remote(code), true, src(K::ImplicitOpen)});
    out.push_back({"empty store local " + code, {}, local(code), true, src(K::ImplicitOpen)});
  }
  // Rule kinds: sender-endpoint beats an earlier node rule; within a kind the first wins.
  out.push_back({"endpoint rule beats earlier node rule", with_desk({deny_node(std::string(kN)), allow_ep("scout")}),
                 remote("MSG"), true, src(K::EndpointRule, ep("scout"))});
  out.push_back({"node deny before node allow", with_desk({deny_node(std::string(kN)), allow_node(std::string(kN))}),
                 remote("WAKE"), false, src(K::EndpointRule, node(std::string(kN)))});
  out.push_back({"rule surface ignores case", with_desk({deny_node(std::string(kN), {"msg"})}), remote("MSG"), false,
                 src(K::EndpointRule, node(std::string(kN)))});
  out.push_back({"rule on other surface passes", with_desk({deny_node(std::string(kN), {"WAKE"})}), remote("MSG"), true,
                 src(K::ImplicitOpen)});
  out.push_back({"rule on other node passes", with_desk({deny_node(std::string(kOther))}), remote("MSG"), true,
                 src(K::ImplicitOpen)});
  out.push_back({"user-only deny skips agent query",
                 with_desk({rule(SubjectKind::Node, std::string(kN), RuleDecision::Deny, {}, OriginQualifier::User)},
                           blanket(Mode::Open)),
                 remote("MSG"), true, src(K::EndpointMode)});
  {
    auto q = remote("MSG");
    q.origin = SenderOrigin::User;
    out.push_back({"user-only deny hits user query",
                   with_desk({rule(SubjectKind::Node, std::string(kN), RuleDecision::Deny, {}, OriginQualifier::User)}),
                   q, false, src(K::EndpointRule, node(std::string(kN)))});
  }
  out.push_back({"endpoint rule never matches a sender without endpoint",
                 with_desk({rule(SubjectKind::SenderEndpoint, "", RuleDecision::Deny)}), remote("MSG", std::nullopt),
                 true, src(K::ImplicitOpen)});
  out.push_back({"subnet wildcard allow", with_desk({subnet_rule("lab", RuleDecision::Allow)}, blanket(Mode::Closed)),
                 remote("MSG", "scout", {"home", "lab"}), true,
                 src(K::EndpointRule, Subject{SubjectKind::SubnetWildcard, "lab"})});
  out.push_back({"subnet wildcard for another subnet", with_desk({subnet_rule("lab", RuleDecision::Allow)}, blanket(Mode::Closed)),
                 remote("MSG", "scout", {"home"}), false, src(K::EndpointMode)});
  out.push_back({"node-tier rule", with_node({deny_node(std::string(kN))}), remote("DIGEST"), false,
                 src(K::NodeScopeRule, node(std::string(kN)))});
  out.push_back({"endpoint rule before node-tier rule",
                 [] {
                   auto s = with_desk({allow_node(std::string(kN))});
                   s.node.rules.push_back(deny_node(std::string(kN)));
                   return s;
                 }(),
                 remote("MSG"), true, src(K::EndpointRule, node(std::string(kN)))});
  // Postures, remote senders.
  out.push_back({"endpoint blanket closed, remote", with_desk({}, blanket(Mode::Closed)), remote("MSG"), false,
                 src(K::EndpointMode)});
  out.push_back({"endpoint blanket closed, local", with_desk({}, blanket(Mode::Closed)), local("MSG"), true,
                 src(K::ImplicitOpen)});
  out.push_back({"local sender refused only by a rule",
                 with_desk({rule(SubjectKind::SenderEndpoint, "scout", RuleDecision::Deny)}, blanket(Mode::Closed)),
                 local("MSG"), false, src(K::EndpointRule, ep("scout"))});
  out.push_back({"entry without modes falls to node blanket",
                 [] {
                   auto s = with_desk({allow_ep("other")});
                   s.node.modes = blanket(Mode::Closed);
                   return s;
                 }(),
                 remote("MSG"), false, src(K::NodeMode)});
  out.push_back({"endpoint per-surface open beats node blanket",
                 [] {
                   auto s = with_desk({}, per("MSG", Mode::Open));
                   s.node.modes = blanket(Mode::Closed);
                   return s;
                 }(),
                 remote("MSG"), true, src(K::EndpointMode)});
  out.push_back({"per-surface key in other case", with_desk({}, per("Msg", Mode::Closed)), remote("MSG"), false,
                 src(K::EndpointMode)});
  out.push_back({"exact per-surface key wins",
                 with_desk({}, Modes{std::nullopt, {{"MSG", Mode::Open}, {"Msg", Mode::Closed}}}), remote("MSG"), true,
                 src(K::EndpointMode)});
  out.push_back({"DISCOVER passes a node blanket", with_node({}, blanket(Mode::Closed)), remote("DISCOVER"), true,
                 src(K::SurfaceDefaultOpen)});
  out.push_back({"WEB passes an endpoint blanket", with_desk({}, blanket(Mode::Closed)), remote("web"), true,
                 src(K::SurfaceDefaultOpen)});
  out.push_back({"DISCOVER closed by its own key", with_node({}, per("DISCOVER", Mode::Closed)), remote("DISCOVER"),
                 false, src(K::NodeMode)});
  out.push_back({"unknown surface takes the blanket", with_node({}, blanket(Mode::Closed)), remote("NOPE"), false,
                 src(K::NodeMode)});
  out.push_back({"captured open and closed: closed wins",
                 captured({{"A", blanket(Mode::Open)}, {"B", blanket(Mode::Closed)}}), remote("MSG", "scout", {"A", "B"}),
                 false, src(K::CapturedSubnetMode)});
  out.push_back({"captured open", captured({{"A", blanket(Mode::Open)}}), remote("XFER", "scout", {"A"}), true,
                 src(K::CapturedSubnetMode)});
  out.push_back({"captured subnets of others skipped", captured({{"A", blanket(Mode::Closed)}}),
                 remote("MSG", "scout", {"C"}), true, src(K::ImplicitOpen)});
  out.push_back({"captured entry without value skipped",
                 captured({{"A", per("WAKE", Mode::Open)}, {"B", blanket(Mode::Closed)}}), remote("MSG", "scout", {"A", "B"}),
                 false, src(K::CapturedSubnetMode)});
  out.push_back({"captured modes ignored for local senders", captured({{"A", blanket(Mode::Closed)}}),
                 [] {
                   auto q = local("MSG");
                   q.sender_subnets = {"A"};
                   return q;
                 }(),
                 true, src(K::ImplicitOpen)});
  out.push_back({"target without entry still gets node modes",
                 [] {
                   auto s = with_node({}, blanket(Mode::Closed));
                   s.endpoints.push_back({"elsewhere", {}, blanket(Mode::Open)});
                   return s;
                 }(),
                 remote("MSG"), false, src(K::NodeMode)});
  return out;
}

TEST(DecisionChain, Table) {
  for (const auto& c : cases()) {
    const auto d = evaluate_access(c.store, c.query);
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.source, c.source) << c.name << ": got " << d.source.text();
  }
}

// Every surface against a closed blanket on each tier: the implicit-open ones
// pass by their default, the rest are refused by that tier.
TEST(DecisionChain, BlanketPerTierAndSurface) {
  struct Tier {
    AccessStore store;
    K source;
    std::vector<std::string> subnets;
  };
  const std::vector<Tier> tiers{{with_desk({}, blanket(Mode::Closed)), K::EndpointMode, {}},
                                {with_node({}, blanket(Mode::Closed)), K::NodeMode, {}},
                                {captured({{"lab", blanket(Mode::Closed)}}), K::CapturedSubnetMode, {"lab"}}};
  for (const auto& tier : tiers)
    for (const auto& code : surface_code_list()) {
      const auto d = evaluate_access(tier.store, remote(code, "scout", tier.subnets));
      if (surface_implicit_open(code)) {
        EXPECT_TRUE(d.allowed) << code;
        EXPECT_EQ(d.source.kind, K::SurfaceDefaultOpen) << code;
      } else {
        EXPECT_FALSE(d.allowed) << code;
        EXPECT_EQ(d.source.kind, tier.source) << code;
      }
    }
}

// A deny rule limited to one surface, at endpoint, node and subnet level:
// it refuses that surface (in any case spelling) and leaves every other open.
TEST(DecisionChain, SurfaceRulesPerLevel) {
  struct Level {
    std::string name;
    std::function<AccessStore(const std::string&)> store;
    DecisionSource source;
  };
  const std::vector<Level> levels{
      {"endpoint", [](const std::string& s) { return with_desk({deny_node(std::string(kN), {s})}); },
       src(K::EndpointRule, node(std::string(kN)))},
      {"node", [](const std::string& s) { return with_node({deny_node(std::string(kN), {s})}); },
       src(K::NodeScopeRule, node(std::string(kN)))},
      {"subnet",
       [](const std::string& s) {
         auto r = subnet_rule("lab", RuleDecision::Deny);
         r.surfaces = {s};
         return with_desk({r});
       },
       src(K::EndpointRule, Subject{SubjectKind::SubnetWildcard, "lab"})},
  };
  const auto codes = surface_code_list();
  for (const auto& level : levels)
    for (std::size_t i = 0; i < codes.size(); ++i) {
      std::string lower = codes[i];
      std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
      const auto store = level.store(lower);
      const auto hit = evaluate_access(store, remote(codes[i], "scout", {"lab"}));
      EXPECT_FALSE(hit.allowed) << level.name << " " << codes[i];
      EXPECT_EQ(hit.source, level.source) << level.name << " " << codes[i];
      const auto miss = evaluate_access(store, remote(codes[(i + 1) % codes.size()], "scout", {"lab"}));
      EXPECT_TRUE(miss.allowed) << level.name << " " << codes[i];
      EXPECT_EQ(miss.source.kind, K::ImplicitOpen);
    }
}

TEST(DecisionChain, SourceText) {
  EXPECT_EQ(src(K::EndpointMode).text(), "EndpointMode");
  EXPECT_EQ(src(K::EndpointRule, ep("scout")).text(), "EndpointRule(SenderEndpoint { id: \"scout\" })");
  EXPECT_EQ(src(K::NodeScopeRule, Subject{SubjectKind::SubnetWildcard, "a\"b\\c\n"}).text(),
            "NodeScopeRule(SubnetWildcard { subnet: \"a\\\"b\\\\c\\n\" })");
  EXPECT_EQ(subject_text(node("ab")), "Node { node: \"ab\" }");
}

TEST(DecisionChain, Origin) {
  EXPECT_EQ(origin_allows_agent("user"), SenderOrigin::User);
  EXPECT_EQ(origin_allows_agent("User"), SenderOrigin::Agent);
  EXPECT_EQ(origin_allows_agent(std::nullopt), SenderOrigin::Agent);
  EXPECT_EQ(origin_word(SenderOrigin::User), "user");
  EXPECT_EQ(origin_word(SenderOrigin::Agent), "agent");
}

}  // namespace
}  // namespace kiv::access

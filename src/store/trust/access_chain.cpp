#include "store/trust/access_chain.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "store/trust/surface.hpp"

namespace kiv::access {
namespace {

bool origin_admits(OriginQualifier q, SenderOrigin o) {
  switch (q) {
    case OriginQualifier::Any: return true;
    case OriginQualifier::User: return o == SenderOrigin::User;
    case OriginQualifier::Agent: return o == SenderOrigin::Agent;
  }
  return false;
}

bool names_sender(const Subject& s, const AccessQuery& q) {
  switch (s.kind) {
    case SubjectKind::SenderEndpoint: return q.sender_endpoint && *q.sender_endpoint == s.value;
    case SubjectKind::Node: return q.sender_node == s.value;
    case SubjectKind::SubnetWildcard:
      return std::ranges::find(q.sender_subnets, s.value) != q.sender_subnets.end();
  }
  return false;
}

// The posture tiers' lookup: none for a local sender; notes in
// `passed_over` when a record held a value the surface does not take.
struct TierMode {
  const AccessQuery& query;
  bool passed_over = false;

  std::optional<Mode> operator()(const Modes& modes) {
    if (query.local_sender) return std::nullopt;
    if (auto m = mode_for_surface(modes, query.surface)) return m;
    if (per_surface_mode(modes, query.surface) || modes.all) passed_over = true;
    return std::nullopt;
  }
};

AccessDecision rule_answer(DecisionSource::Kind kind, const AccessRule& rule) {
  return {{kind, rule.subject}, rule.decision == RuleDecision::Allow};
}

AccessDecision mode_answer(DecisionSource::Kind kind, Mode m) { return {{kind, std::nullopt}, m == Mode::Open}; }

}  // namespace

std::string subject_text(const Subject& s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNames{{
      {"SenderEndpoint", "id"}, {"Node", "node"}, {"SubnetWildcard", "subnet"}}};
  const auto& [name, field] = kNames[static_cast<std::size_t>(s.kind)];
  return fmt::format("{} {{ {}: {} }}", name, field, json::debug_quoted(s.value));
}

std::string DecisionSource::text() const {
  static constexpr std::array<std::string_view, 7> kNames{
      "EndpointRule", "NodeScopeRule", "EndpointMode", "NodeMode",
      "CapturedSubnetMode", "SurfaceDefaultOpen", "ImplicitOpen"};
  std::string out(kNames[static_cast<std::size_t>(kind)]);
  if (subject) out += "(" + subject_text(*subject) + ")";
  return out;
}

const EndpointAcl* find_endpoint_acl(const AccessStore& store, std::string_view id) {
  auto it = std::ranges::find(store.endpoints, id, &EndpointAcl::endpoint);
  return it == store.endpoints.end() ? nullptr : &*it;
}

EndpointAcl* find_endpoint_acl(AccessStore& store, std::string_view id) {
  return const_cast<EndpointAcl*>(find_endpoint_acl(std::as_const(store), id));
}

bool rule_covers_surface(const AccessRule& rule, std::string_view surface) {
  return rule.surfaces.empty() ||
         std::ranges::any_of(rule.surfaces, [&](const std::string& s) { return surface_code_eq(s, surface); });
}

const AccessRule* first_matching_rule(std::span<const AccessRule> rules, const AccessQuery& query,
                                      std::string_view surface) {
  for (auto kind : {SubjectKind::SenderEndpoint, SubjectKind::Node, SubjectKind::SubnetWildcard})
    for (const auto& rule : rules)
      if (rule.subject.kind == kind && rule_covers_surface(rule, surface) &&
          origin_admits(rule.origin, query.origin) && names_sender(rule.subject, query))
        return &rule;
  return nullptr;
}

std::optional<Mode> per_surface_mode(const Modes& modes, std::string_view surface) {
  if (auto it = modes.per_surface.find(std::string(surface)); it != modes.per_surface.end()) return it->second;
  for (const auto& [key, mode] : modes.per_surface)
    if (surface_code_eq(key, surface)) return mode;
  return std::nullopt;
}

std::optional<Mode> mode_for_surface(const Modes& modes, std::string_view surface) {
  auto own = per_surface_mode(modes, surface);
  if (own || surface_implicit_open(surface)) return own;
  return modes.all;
}

SenderOrigin origin_allows_agent(std::optional<std::string_view> origin) {
  return origin && *origin == "user" ? SenderOrigin::User : SenderOrigin::Agent;
}

std::string_view origin_word(SenderOrigin origin) { return origin == SenderOrigin::User ? "user" : "agent"; }

AccessDecision evaluate_access(const AccessStore& store, const AccessQuery& query) {
  using K = DecisionSource::Kind;
  const EndpointAcl* acl = find_endpoint_acl(store, query.target);
  if (acl)
    if (const auto* rule = first_matching_rule(acl->rules, query, query.surface)) return rule_answer(K::EndpointRule, *rule);
  if (const auto* rule = first_matching_rule(store.node.rules, query, query.surface))
    return rule_answer(K::NodeScopeRule, *rule);

  TierMode tier_mode{query};
  if (acl)
    if (auto m = tier_mode(acl->modes)) return mode_answer(K::EndpointMode, *m);
  if (auto m = tier_mode(store.node.modes)) return mode_answer(K::NodeMode, *m);

  std::optional<Mode> combined;
  for (const auto& captured : store.captured_subnets) {
    if (std::ranges::find(query.sender_subnets, captured.subnet) == query.sender_subnets.end()) continue;
    auto m = tier_mode(captured.modes);
    if (!m) continue;
    combined = (combined == Mode::Closed || *m == Mode::Closed) ? Mode::Closed : Mode::Open;
  }
  if (combined) return mode_answer(K::CapturedSubnetMode, *combined);

  return {{tier_mode.passed_over ? K::SurfaceDefaultOpen : K::ImplicitOpen, std::nullopt}, true};
}

}  // namespace kiv::access

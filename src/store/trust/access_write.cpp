#include "store/trust/access_write.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "store/trust/access_chain.hpp"
#include "store/trust/surface.hpp"

namespace kiv::access {
namespace {

std::vector<AccessRule>& rules_of(AccessStore& store, const RuleEdit& edit) {
  return edit.endpoint ? ensure_endpoint_acl(store, *edit.endpoint).rules : store.node.rules;
}

bool acl_is_empty(const EndpointAcl& acl) { return acl.rules.empty() && acl.modes.empty(); }

}  // namespace

std::string RuleWriteRefusal::text() const {
  switch (kind) {
    case Kind::WholeNodeNeedsConfirm: {
      const std::string node = subject && subject->kind == SubjectKind::Node ? subject->value : "that node";
      return fmt::format(
          "this grant admits every endpoint on {} \u2014 not just the one named. Re-run with --admit-node to "
          "confirm you mean that",
          node);
    }
    case Kind::EndpointsCannotGrantNodes:
      return fmt::format(
          "this node does not let an endpoint admit a whole node on {} (posture is {}); the engine room can do it "
          "\u2014 `kiv node access ...`",
          surface, mode_word(posture));
    case Kind::NodeScopeNeedsEngineRoom:
      return "node-wide rules cover every endpoint on this machine and only the engine room may write them \u2014 "
             "`kiv node access ...` from the engine room, or rule about your own endpoint with "
             "`kiv endpoint access ...`";
  }
  return {};
}

bool same_rule_spec(const AccessRule& a, const AccessRule& b) {
  return a.subject == b.subject && a.origin == b.origin &&
         std::set(a.surfaces.begin(), a.surfaces.end()) == std::set(b.surfaces.begin(), b.surfaces.end());
}

bool admits_whole_node(const RuleEdit& edit) {
  const auto& r = edit.rule;
  return r.subject.kind == SubjectKind::Node && r.origin != OriginQualifier::User &&
         (r.decision == RuleDecision::Allow) != edit.remove;
}

RuleWriteResult assess_rule_write(AccessStore& store, const RuleEdit& edit, bool from_engine_room,
                                  bool admit_node) {
  using K = RuleWriteRefusal::Kind;
  if (!edit.endpoint && !from_engine_room) return RuleWriteRefusal{K::NodeScopeNeedsEngineRoom};
  if (admits_whole_node(edit) && !from_engine_room) {
    if (!admit_node) return RuleWriteRefusal{K::WholeNodeNeedsConfirm, edit.rule.subject};
    const auto covered = edit.rule.surfaces.empty() ? surface_code_list() : edit.rule.surfaces;
    const std::string& endpoint = *edit.endpoint;  // a node-tier edit was refused above
    for (const auto& surface : covered)
      if (!endpoints_may_grant_nodes(store, endpoint, surface))
        return RuleWriteRefusal{K::EndpointsCannotGrantNodes, std::nullopt, surface,
                                effective_posture(store, endpoint, surface)};
  }
  return apply_rule_edit(store, edit);
}

RuleWriteOutcome apply_rule_edit(AccessStore& store, const RuleEdit& edit) {
  auto& rules = rules_of(store, edit);
  if (edit.remove) {
    const auto removed = std::erase_if(rules, [&](const AccessRule& r) { return same_rule_spec(r, edit.rule); });
    if (edit.endpoint) prune_empty_endpoint_acls(store);  // `rules` may dangle from here on
    return removed ? RuleWriteOutcome::Removed : RuleWriteOutcome::Unchanged;
  }
  auto it = std::ranges::find_if(rules, [&](const AccessRule& r) { return same_rule_spec(r, edit.rule); });
  if (it == rules.end()) {
    rules.push_back(edit.rule);
    return RuleWriteOutcome::Added;
  }
  const bool differed = it->decision != edit.rule.decision;
  *it = edit.rule;
  return differed ? RuleWriteOutcome::Replaced : RuleWriteOutcome::Unchanged;
}

Mode effective_posture(const AccessStore& store, std::string_view endpoint, std::string_view surface) {
  if (const auto* acl = find_endpoint_acl(store, endpoint))
    if (auto m = mode_for_surface(acl->modes, surface)) return *m;
  if (auto m = mode_for_surface(store.node.modes, surface)) return *m;
  std::optional<Mode> combined;
  for (const auto& captured : store.captured_subnets)
    if (auto m = mode_for_surface(captured.modes, surface))
      combined = (combined == Mode::Closed || *m == Mode::Closed) ? Mode::Closed : Mode::Open;
  return combined.value_or(Mode::Open);
}

bool endpoints_may_grant_nodes(const AccessStore& store, std::string_view endpoint, std::string_view surface) {
  if (store.endpoints_can_grant_nodes) return *store.endpoints_can_grant_nodes;
  return effective_posture(store, endpoint, surface) == Mode::Open;
}

bool has_allow_rule_for_surface(const AccessStore& store, std::string_view endpoint, std::string_view surface) {
  auto allows = [&](const AccessRule& r) { return r.decision == RuleDecision::Allow && rule_covers_surface(r, surface); };
  const auto* acl = find_endpoint_acl(store, endpoint);
  return (acl && std::ranges::any_of(acl->rules, allows)) || std::ranges::any_of(store.node.rules, allows);
}

bool endpoint_fully_closed(const AccessStore& store, std::string_view endpoint) {
  return std::ranges::all_of(non_implicit_surface_codes(), [&](const std::string& s) {
    return effective_posture(store, endpoint, s) == Mode::Closed && !has_allow_rule_for_surface(store, endpoint, s);
  });
}

EndpointAcl& ensure_endpoint_acl(AccessStore& store, std::string_view endpoint) {
  if (auto* acl = find_endpoint_acl(store, endpoint)) return *acl;
  return store.endpoints.emplace_back(EndpointAcl{std::string(endpoint), {}, {}});
}

bool close_unset_endpoint_posture(AccessStore& store, std::string_view endpoint) {
  auto& acl = ensure_endpoint_acl(store, endpoint);
  if (!acl.modes.empty()) return false;
  acl.modes.all = Mode::Closed;
  return true;
}

bool remove_endpoint_acl(AccessStore& store, std::string_view endpoint) {
  return std::erase_if(store.endpoints, [&](const EndpointAcl& a) { return a.endpoint == endpoint; }) > 0;
}

bool remove_endpoint_rules_matching(AccessStore& store, std::string_view endpoint, std::string_view node) {
  auto* acl = find_endpoint_acl(store, endpoint);
  if (!acl) return false;
  const auto removed = std::erase_if(acl->rules, [&](const AccessRule& r) {
    return r.subject.kind == SubjectKind::Node && r.subject.value == node;
  });
  if (removed) prune_empty_endpoint_acls(store);
  return removed > 0;
}

void prune_empty_endpoint_acls(AccessStore& store) { std::erase_if(store.endpoints, acl_is_empty); }

void set_node_all_mode(AccessStore& store, Mode mode) { store.node.modes.all = mode; }

std::optional<Mode> node_per_surface_mode(const AccessStore& store, std::string_view surface) {
  return per_surface_mode(store.node.modes, surface);
}

void set_node_surface_mode(AccessStore& store, std::string_view surface, Mode mode) {
  clear_node_surface_mode(store, surface);
  store.node.modes.per_surface[std::string(surface)] = mode;
}

bool clear_node_surface_mode(AccessStore& store, std::string_view surface) {
  const auto before = store.node.modes.per_surface.size();
  std::erase_if(store.node.modes.per_surface, [&](const auto& kv) { return surface_code_eq(kv.first, surface); });
  return store.node.modes.per_surface.size() != before;
}

void set_captured_subnet_all_mode(AccessStore& store, std::string_view subnet, Mode mode) {
  auto it = std::ranges::find(store.captured_subnets, subnet, &CapturedSubnetModes::subnet);
  if (it == store.captured_subnets.end()) {
    store.captured_subnets.push_back({std::string(subnet), Modes{mode, {}}});
    return;
  }
  it->modes.all = mode;
}

std::optional<Mode> captured_subnet_all_mode(const AccessStore& store, std::string_view subnet) {
  auto it = std::ranges::find(store.captured_subnets, subnet, &CapturedSubnetModes::subnet);
  return it == store.captured_subnets.end() ? std::nullopt : it->modes.all;
}

bool node_subject_chars_ok(std::string_view node) {
  return std::ranges::all_of(node, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string rule_scope_label(const RuleEdit& edit) { return edit.endpoint.value_or("node"); }

std::string rule_removal_command(std::string_view scope_label, const AccessRule& rule) {
  std::string out = scope_label == "node" ? std::string("kiv node access remove")
                                          : fmt::format("kiv endpoint access remove {}", scope_label);
  out += " --surfaces ";
  out += rule.surfaces.empty() ? std::string("ALL") : fmt::format("{}", fmt::join(rule.surfaces, ","));
  static constexpr std::string_view kFlags[] = {" --endpoint ", " --node ", " --any-of "};
  out += kFlags[static_cast<std::size_t>(rule.subject.kind)];
  out += rule.subject.value;
  if (rule.origin == OriginQualifier::User) out += " --origin user";
  if (rule.origin == OriginQualifier::Agent) out += " --origin agent";
  return out;
}

std::vector<std::string> rule_sender_ids(const AccessStore& store) {
  std::vector<std::string> out;
  auto collect = [&](const std::vector<AccessRule>& rules) {
    for (const auto& r : rules)
      if (r.subject.kind == SubjectKind::SenderEndpoint) out.push_back(r.subject.value);
  };
  for (const auto& acl : store.endpoints) collect(acl.rules);
  collect(store.node.rules);
  return out;
}

}  // namespace kiv::access

// The write side of the access store: one guarded write of a rule (assessed,
// then applied, with a result that says what changed), the posture setters of
// the node tier and of captured subnets, removal of an endpoint's entry or of
// its rules about one node, the command line that undoes a rule, and the
// read-only posture views the writers need.
//
// Everything works on a store in memory; the caller loads and saves
// (store/trust/access.hpp). Refusals are values whose `text()` is the user's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/trust/access.hpp"

namespace kiv::access {

// One guarded write: add the rule, or remove rules with its spec.
struct RuleEdit {
  AccessRule rule;
  std::optional<std::string> endpoint;  // absent: the node tier
  bool remove = false;
};

enum class RuleWriteOutcome : std::uint8_t { Added, Replaced, Removed, Unchanged };

struct RuleWriteRefusal {
  enum class Kind : std::uint8_t { WholeNodeNeedsConfirm, EndpointsCannotGrantNodes, NodeScopeNeedsEngineRoom };
  Kind kind = Kind::NodeScopeNeedsEngineRoom;
  std::optional<Subject> subject;  // WholeNodeNeedsConfirm
  std::string surface;             // EndpointsCannotGrantNodes
  Mode posture = Mode::Open;       // EndpointsCannotGrantNodes
  std::string text() const;
};

using RuleWriteResult = std::variant<RuleWriteOutcome, RuleWriteRefusal>;

// Checks the engine-room and whole-node guards, then applies the edit.
RuleWriteResult assess_rule_write(AccessStore& store, const RuleEdit& edit, bool from_engine_room,
                                  bool admit_node);
// Applies the edit without any check.
RuleWriteOutcome apply_rule_edit(AccessStore& store, const RuleEdit& edit);
// Same subject, same origin, same set of surface codes (compared exactly).
bool same_rule_spec(const AccessRule& a, const AccessRule& b);
// A Node rule, origin not `user`, that opens access: an allow being added or a
// deny being removed.
bool admits_whole_node(const RuleEdit& edit);

// The posture an endpoint shows a remote sender on a surface, before rules.
Mode effective_posture(const AccessStore& store, std::string_view endpoint, std::string_view surface);
bool endpoints_may_grant_nodes(const AccessStore& store, std::string_view endpoint, std::string_view surface);
bool has_allow_rule_for_surface(const AccessStore& store, std::string_view endpoint, std::string_view surface);
// Every surface a blanket reaches is effectively closed with no allow rule covering it.
bool endpoint_fully_closed(const AccessStore& store, std::string_view endpoint);

EndpointAcl& ensure_endpoint_acl(AccessStore& store, std::string_view endpoint);
bool close_unset_endpoint_posture(AccessStore& store, std::string_view endpoint);
bool remove_endpoint_acl(AccessStore& store, std::string_view endpoint);
bool remove_endpoint_rules_matching(AccessStore& store, std::string_view endpoint, std::string_view node);
void prune_empty_endpoint_acls(AccessStore& store);

void set_node_all_mode(AccessStore& store, Mode mode);
std::optional<Mode> node_per_surface_mode(const AccessStore& store, std::string_view surface);
void set_node_surface_mode(AccessStore& store, std::string_view surface, Mode mode);
bool clear_node_surface_mode(AccessStore& store, std::string_view surface);
void set_captured_subnet_all_mode(AccessStore& store, std::string_view subnet, Mode mode);
std::optional<Mode> captured_subnet_all_mode(const AccessStore& store, std::string_view subnet);

// A rule's node subject as typed: accepted only when every character is a
// hexadecimal digit (either case); the length is the caller's check.
bool node_subject_chars_ok(std::string_view node);

// The edit's endpoint id, or "node".
std::string rule_scope_label(const RuleEdit& edit);
// "kiv endpoint access remove <label> --surfaces ... --endpoint <id> ..." and the node form.
std::string rule_removal_command(std::string_view scope_label, const AccessRule& rule);
// The ids of every SenderEndpoint subject: endpoint entries in order, then the node tier.
std::vector<std::string> rule_sender_ids(const AccessStore& store);

}  // namespace kiv::access

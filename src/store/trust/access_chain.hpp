// The access decision chain: may this sender reach this endpoint over this
// surface? Answered from an `AccessStore` alone by walking a fixed order of
// tiers; the first tier with an opinion settles the answer and is named in it.
//
//   1 the target's rules        EndpointRule
//   2 the node tier's rules     NodeScopeRule
//   3 the target's modes        EndpointMode        (remote senders only)
//   4 the node tier's modes     NodeMode            (remote senders only)
//   5 captured subnet modes     CapturedSubnetMode  (remote senders only)
//   6 open by default           SurfaceDefaultOpen / ImplicitOpen
//
// Pure: no I/O, no locks, no failure. Ids, nodes and subnets compare exactly;
// surface codes ignore ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/trust/access.hpp"

namespace kiv::access {

enum class SenderOrigin : std::uint8_t { User, Agent };

struct AccessQuery {
  bool local_sender = false;  // skips the posture tiers: only rules can refuse
  std::string target;
  std::string surface;  // any ASCII case
  std::string sender_node;
  std::vector<std::string> sender_subnets;  // empty for a local sender
  std::optional<std::string> sender_endpoint;
  SenderOrigin origin = SenderOrigin::Agent;
};

// The tier that settled an answer; the rule tiers carry the matched subject.
// The order of the kinds is fixed: admission maps them by it.
struct DecisionSource {
  enum class Kind : std::uint8_t {
    EndpointRule,
    NodeScopeRule,
    EndpointMode,
    NodeMode,
    CapturedSubnetMode,
    SurfaceDefaultOpen,
    ImplicitOpen,
  };
  Kind kind = Kind::ImplicitOpen;
  std::optional<Subject> subject;
  bool operator==(const DecisionSource&) const = default;
  // "EndpointMode", or for a rule tier e.g. `EndpointRule(SenderEndpoint { id: "scout" })`.
  std::string text() const;
};

struct AccessDecision {
  DecisionSource source;
  bool allowed = true;
};

AccessDecision evaluate_access(const AccessStore& store, const AccessQuery& query);

// The first entry whose `endpoint` equals `id` exactly, or null.
const EndpointAcl* find_endpoint_acl(const AccessStore& store, std::string_view id);
EndpointAcl* find_endpoint_acl(AccessStore& store, std::string_view id);

// The rule that settles a rule tier: sender-endpoint rules first, then node
// rules, then subnet rules, the earliest within a kind; null when none matches.
const AccessRule* first_matching_rule(std::span<const AccessRule> rules, const AccessQuery& query,
                                      std::string_view surface);
// True when the rule lists no surface or one equal to `surface` ignoring ASCII case.
bool rule_covers_surface(const AccessRule& rule, std::string_view surface);
// The `per_surface` entry for the surface: the exact key, else the first key
// in ascending order equal ignoring ASCII case.
std::optional<Mode> per_surface_mode(const Modes& modes, std::string_view surface);
// The posture for a surface: the per-surface entry, else the blanket (which
// never reaches an implicit-open surface).
std::optional<Mode> mode_for_surface(const Modes& modes, std::string_view surface);

// Exactly "user" gives User; anything else, absent included, gives Agent.
SenderOrigin origin_allows_agent(std::optional<std::string_view> origin);
std::string_view origin_word(SenderOrigin origin);

// "SenderEndpoint { id: \"x\" }" and the like.
std::string subject_text(const Subject& subject);

}  // namespace kiv::access

// Operations on the lists of a knock store in memory: making, filing, finding,
// expiring and stamping knocks; counting arrivals per node for rate limiting;
// checking and spending knock codes and turning a redeemed code into a plan of
// access rules; keeping and settling pre-authorisations; recording served
// remote redemptions; and the outcome text of a partial approval.
//
// None of them touches a file: the caller loads, calls and saves
// (store/trust/knock.hpp). Lookups take the first match in list order; texts compare
// exactly. Nothing here fails: answers are found-or-not values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/trust/access.hpp"
#include "store/trust/knock.hpp"

namespace kiv::knock {

inline constexpr std::uint64_t KNOCK_TTL_MS = 86'400'000;      // 24 hours
inline constexpr std::uint64_t ARRIVAL_WINDOW_MS = 3'600'000;  // one hour
inline constexpr std::size_t ARRIVAL_LIMIT = 10;               // per node per window

// A code check that passed: the code and the label the redemption is recorded under.
struct RedeemTicket {
  std::string code;
  std::string redeemer;
};

enum class CodeRefusal : std::uint8_t { NoSuchCode, Expired, AlreadyUsed, RateLimited };
// The verbs' texts for a refusal.
std::string_view code_refusal_text(CodeRefusal r);

// Who redeems a code: an endpoint on a node, or the humans of a node.
struct Redeemer {
  std::optional<std::string> endpoint;  // absent: the node form
  std::string node;
};

struct PlannedRule {
  access::Subject subject;
  std::vector<std::string> surfaces;  // empty: every surface
  access::OriginQualifier origin = access::OriginQualifier::Any;
  bool operator==(const PlannedRule&) const = default;
};

// The rules a redeemed code grants on `target`; the writer asks the rule-write
// assessment with `from_engine_room` and `admit_node`.
struct GrantPlan {
  std::string target;
  std::vector<PlannedRule> rules;
  bool admit_node = false;
  bool from_engine_room = false;
};

struct PreAuthGrant {
  PreAuthSide side = PreAuthSide::OpensOwnSide;
  std::string owner;
  std::string subject;
  std::vector<std::string> surfaces;
  bool operator==(const PreAuthGrant&) const = default;
};

struct KnockPreAuthOutcome {
  enum class Kind : std::uint8_t { NotFound, Removed, Taken };
  Kind kind = Kind::NotFound;
  std::string owner;  // Taken
  std::string subject;
  std::vector<std::string> surfaces;
};

struct ApprovalOutcome {
  enum class Kind : std::uint8_t { Approved, Partial, NotApproved };
  Kind kind = Kind::Approved;
  std::vector<std::string> granted;
  std::vector<std::string> pending;
  std::string who;
  std::string text() const;
};

// Knocks.
Knock new_knock(std::string id, std::string knocker, std::string knocker_node, std::string target, TargetTier tier,
                std::vector<std::string> surfaces, bool mutual, bool as_user, std::uint64_t now);
Knock new_redeem_request_knock(std::string id, std::string knocker, std::string knocker_node, std::string target,
                               std::vector<std::string> surfaces, std::uint64_t now);
Knock as_outbound(Knock knock);
Knock as_outbound_to_node(Knock knock, std::string node);
// Replaces the pending knock of the same knocker, target and direction (true) or appends (false).
bool upsert_knock(KnockStore& store, Knock knock);
std::size_t expire_pending_knocks(KnockStore& store, std::uint64_t now);
// The pending, unexpired, local knock with that id.
Knock* find_knock(KnockStore& store, std::string_view id, std::uint64_t now);
// The sender's copy with that id, target and target node (absent matches absent).
Knock* find_matching_knock(KnockStore& store, std::string_view id, std::string_view target,
                           std::optional<std::string_view> target_node);
std::vector<Knock> filter_knocks(const KnockStore& store, std::string_view target, bool include_node_tier,
                                 std::uint64_t now);
bool mark_knock_received(KnockStore& store, std::string_view id, std::uint64_t ts);

// The first surface of an approval's narrowing that the knock did not request
// (compared ignoring ASCII case); an approval may narrow, never widen.
std::optional<std::string> first_unrequested_surface(const Knock& knock, std::span<const std::string> approved);

// Arrivals: prunes rows an hour old, then counts one for `node` unless it is at the limit.
bool note_arrival(KnockStore& store, std::string_view node, std::uint64_t now, std::size_t limit);

// Codes.
std::variant<RedeemTicket, CodeRefusal> check_knock_code(KnockStore& store, std::string_view code,
                                                         std::string_view redeemer, std::string_view node,
                                                         std::uint64_t now, std::size_t limit);
// Spends the code; false when no unspent code with that text is left.
bool mark_code_consumed(KnockStore& store, const RedeemTicket& ticket);
GrantPlan grant_plan(const KnockCode& code, const Redeemer& redeemer);
const std::string& redeemer_node(const Redeemer& redeemer);

// Pre-authorisations.
void upsert_pre_auth(KnockStore& store, MutualPreAuth pre_auth);
const MutualPreAuth* find_pre_auth(const KnockStore& store, PreAuthKey kind, std::string_view key);
bool consume_pre_auth(KnockStore& store, PreAuthKey kind, std::string_view key);
bool remove_pre_auth(KnockStore& store, PreAuthKey kind, std::string_view key);
std::vector<PreAuthGrant> take_matching_pre_auths(KnockStore& store, std::string_view code,
                                                  std::string_view default_subject,
                                                  std::span<const std::string> default_surfaces);
KnockPreAuthOutcome take_pre_auth_for_exchange(KnockStore& store, std::string_view knock_id, std::string_view subject,
                                               std::string_view answerer_node, bool approved);

// Consumed exchanges.
void record_consumed_exchange(KnockStore& store, ConsumedExchange exchange);
std::optional<ConsumedExchange> find_consumed_exchange(const KnockStore& store, std::string_view code,
                                                       std::string_view rec_id, std::string_view redeemer,
                                                       std::string_view origin_node);

// Approvals.
ApprovalOutcome approval_outcome(std::vector<std::string> granted, std::vector<std::string> pending, std::string who);
bool approval_leaves_pending(const ApprovalOutcome& outcome);

}  // namespace kiv::knock

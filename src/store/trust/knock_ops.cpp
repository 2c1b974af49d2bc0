#include "store/trust/knock_ops.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "store/trust/surface.hpp"

namespace kiv::knock {
namespace {

std::uint64_t age(std::uint64_t now, std::uint64_t ts) { return ts > now ? 0 : now - ts; }

bool answerable(const Knock& k, std::uint64_t now) {
  return k.state == KnockState::Pending && !k.is_expired(now) && !k.target_node;
}

// Code texts are secrets a peer guesses at: compare them in constant time.
bool same_secret(std::string_view a, std::string_view b) {
  return crypto::equal_ct(crypto::bytes_of(a), crypto::bytes_of(b));
}

bool unspent_with(const MutualPreAuth& p, PreAuthKey kind, std::string_view key) {
  return p.kind == kind && p.key_id == key && !p.consumed;
}

}  // namespace

std::string_view code_refusal_text(CodeRefusal r) {
  switch (r) {
    case CodeRefusal::NoSuchCode:
    case CodeRefusal::Expired: return "that code is not valid (unknown or expired)";
    case CodeRefusal::AlreadyUsed: return "that code has already been used \u2014 codes are single-use";
    case CodeRefusal::RateLimited: return "too many redemption attempts from this machine in the last hour";
  }
  return {};
}

Knock new_knock(std::string id, std::string knocker, std::string knocker_node, std::string target, TargetTier tier,
                std::vector<std::string> surfaces, bool mutual, bool as_user, std::uint64_t now) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Knock k;
  k.id = std::move(id);
  k.knocker = std::move(knocker);
  k.knocker_node = std::move(knocker_node);
  k.target = std::move(target);
  k.tier = tier;
  k.surfaces = std::move(surfaces);
  k.mutual = mutual;
  k.as_user = as_user;
  k.created_ms = now;
  k.expires_ms = now > kMax - KNOCK_TTL_MS ? kMax : now + KNOCK_TTL_MS;
  return k;
}

Knock new_redeem_request_knock(std::string id, std::string knocker, std::string knocker_node, std::string target,
                               std::vector<std::string> surfaces, std::uint64_t now) {
  Knock k = new_knock(std::move(id), std::move(knocker), std::move(knocker_node), std::move(target),
                      TargetTier::Endpoint, std::move(surfaces), false, false, now);
  k.provenance = KnockProvenance::RedeemMutualRequest;
  return k;
}

Knock as_outbound(Knock knock) {
  knock.outbound = true;
  return knock;
}

Knock as_outbound_to_node(Knock knock, std::string node) {
  knock.outbound = true;
  knock.target_node = std::move(node);
  return knock;
}

bool upsert_knock(KnockStore& store, Knock knock) {
  auto it = std::ranges::find_if(store.knocks, [&](const Knock& k) {
    return k.state == KnockState::Pending && k.knocker == knock.knocker && k.target == knock.target &&
           k.outbound == knock.outbound;
  });
  if (it == store.knocks.end()) {
    store.knocks.push_back(std::move(knock));
    return false;
  }
  *it = std::move(knock);
  return true;
}

std::size_t expire_pending_knocks(KnockStore& store, std::uint64_t now) {
  std::size_t n = 0;
  for (auto& k : store.knocks)
    if (k.state == KnockState::Pending && k.is_expired(now)) {
      k.state = KnockState::Expired;
      ++n;
    }
  return n;
}

Knock* find_knock(KnockStore& store, std::string_view id, std::uint64_t now) {
  auto it = std::ranges::find_if(store.knocks, [&](const Knock& k) { return k.id == id && answerable(k, now); });
  return it == store.knocks.end() ? nullptr : &*it;
}

Knock* find_matching_knock(KnockStore& store, std::string_view id, std::string_view target,
                           std::optional<std::string_view> target_node) {
  auto it = std::ranges::find_if(store.knocks, [&](const Knock& k) {
    const auto node = k.target_node ? std::optional<std::string_view>(*k.target_node) : std::nullopt;
    return k.id == id && k.outbound && k.target == target && node == target_node;
  });
  return it == store.knocks.end() ? nullptr : &*it;
}

std::vector<Knock> filter_knocks(const KnockStore& store, std::string_view target, bool include_node_tier,
                                 std::uint64_t now) {
  std::vector<Knock> out;
  for (const auto& k : store.knocks)
    if (answerable(k, now) &&
        (k.tier == TargetTier::Node ? include_node_tier : k.target == target))
      out.push_back(k);
  return out;
}

bool mark_knock_received(KnockStore& store, std::string_view id, std::uint64_t ts) {
  auto it = std::ranges::find(store.knocks, id, &Knock::id);
  if (it == store.knocks.end()) return false;
  it->receipt_ms = ts;
  return true;
}

std::optional<std::string> first_unrequested_surface(const Knock& knock, std::span<const std::string> approved) {
  for (const auto& s : approved)
    if (std::ranges::none_of(knock.surfaces, [&](const std::string& r) { return access::surface_code_eq(r, s); }))
      return s;
  return std::nullopt;
}

bool note_arrival(KnockStore& store, std::string_view node, std::uint64_t now, std::size_t limit) {
  std::erase_if(store.arrivals, [&](const ArrivalRow& r) { return age(now, r.ts_ms) >= ARRIVAL_WINDOW_MS; });
  const auto count = static_cast<std::size_t>(std::ranges::count(store.arrivals, node, &ArrivalRow::node));
  if (count >= limit) return false;
  store.arrivals.push_back({std::string(node), now});
  return true;
}

std::variant<RedeemTicket, CodeRefusal> check_knock_code(KnockStore& store, std::string_view code,
                                                         std::string_view redeemer, std::string_view node,
                                                         std::uint64_t now, std::size_t limit) {
  if (!note_arrival(store, node, now, limit)) return CodeRefusal::RateLimited;
  auto it = std::ranges::find_if(store.codes, [&](const KnockCode& c) { return same_secret(c.code, code); });
  if (it == store.codes.end()) return CodeRefusal::NoSuchCode;
  if (it->is_consumed()) return CodeRefusal::AlreadyUsed;
  if (now >= it->expires_ms) return CodeRefusal::Expired;
  return RedeemTicket{std::string(code), std::string(redeemer)};
}

bool mark_code_consumed(KnockStore& store, const RedeemTicket& ticket) {
  auto it = std::ranges::find_if(store.codes,
                                 [&](const KnockCode& c) { return same_secret(c.code, ticket.code) && !c.is_consumed(); });
  if (it == store.codes.end()) return false;
  it->consumed_by = ticket.redeemer;
  return true;
}

const std::string& redeemer_node(const Redeemer& redeemer) { return redeemer.node; }

GrantPlan grant_plan(const KnockCode& code, const Redeemer& redeemer) {
  using access::OriginQualifier;
  using access::SubjectKind;
  GrantPlan plan{code.target, {}, code.admit_node, code.tier == TargetTier::Node};
  const access::Subject whole_node{SubjectKind::Node, redeemer.node};
  if (code.surfaces.empty()) {
    plan.rules.push_back({whole_node, {}, OriginQualifier::Any});
    return plan;
  }
  std::vector<std::string> single, rest;
  for (const auto& s : code.surfaces) (access::surface_default_open(s) ? single : rest).push_back(s);
  if (!single.empty()) {
    if (redeemer.endpoint)
      plan.rules.push_back({{SubjectKind::SenderEndpoint, *redeemer.endpoint}, single, OriginQualifier::Any});
    else
      plan.rules.push_back({whole_node, single, OriginQualifier::User});
  }
  if (!rest.empty()) plan.rules.push_back({whole_node, rest, OriginQualifier::Any});
  return plan;
}

void upsert_pre_auth(KnockStore& store, MutualPreAuth pre_auth) {
  auto it = std::ranges::find_if(store.pre_auths, [&](const MutualPreAuth& p) {
    return unspent_with(p, pre_auth.kind, pre_auth.key_id) && p.owner == pre_auth.owner;
  });
  if (it == store.pre_auths.end()) store.pre_auths.push_back(std::move(pre_auth));
  else *it = std::move(pre_auth);
}

const MutualPreAuth* find_pre_auth(const KnockStore& store, PreAuthKey kind, std::string_view key) {
  auto it = std::ranges::find_if(store.pre_auths, [&](const MutualPreAuth& p) { return unspent_with(p, kind, key); });
  return it == store.pre_auths.end() ? nullptr : &*it;
}

bool consume_pre_auth(KnockStore& store, PreAuthKey kind, std::string_view key) {
  auto* p = const_cast<MutualPreAuth*>(find_pre_auth(store, kind, key));
  if (p) p->consumed = true;
  return p != nullptr;
}

bool remove_pre_auth(KnockStore& store, PreAuthKey kind, std::string_view key) {
  return std::erase_if(store.pre_auths, [&](const MutualPreAuth& p) { return unspent_with(p, kind, key); }) > 0;
}

std::vector<PreAuthGrant> take_matching_pre_auths(KnockStore& store, std::string_view code,
                                                  std::string_view default_subject,
                                                  std::span<const std::string> default_surfaces) {
  std::vector<PreAuthGrant> out;
  for (auto& p : store.pre_auths) {
    if (!unspent_with(p, PreAuthKey::Code, code)) continue;
    out.push_back({p.side, p.owner, p.subject.empty() ? std::string(default_subject) : p.subject,
                   p.surfaces.empty() ? std::vector<std::string>(default_surfaces.begin(), default_surfaces.end())
                                      : p.surfaces});
    p.consumed = true;
  }
  return out;
}

KnockPreAuthOutcome take_pre_auth_for_exchange(KnockStore& store, std::string_view knock_id, std::string_view subject,
                                               std::string_view answerer_node, bool approved) {
  using K = KnockPreAuthOutcome::Kind;
  auto it = std::ranges::find_if(store.pre_auths, [&](const MutualPreAuth& p) {
    return unspent_with(p, PreAuthKey::Knock, knock_id) && !p.answerer_node.empty() &&
           p.answerer_node == answerer_node && p.subject == subject;
  });
  if (it == store.pre_auths.end()) return {K::NotFound};
  if (!approved) {
    store.pre_auths.erase(it);
    return {K::Removed};
  }
  it->consumed = true;
  return {K::Taken, it->owner, it->subject, it->surfaces};
}

void record_consumed_exchange(KnockStore& store, ConsumedExchange exchange) {
  store.consumed_exchanges.push_back(std::move(exchange));
}

std::optional<ConsumedExchange> find_consumed_exchange(const KnockStore& store, std::string_view code,
                                                       std::string_view rec_id, std::string_view redeemer,
                                                       std::string_view origin_node) {
  auto c = std::ranges::find(store.codes, code, &KnockCode::code);
  if (c == store.codes.end() || !c->is_consumed()) return std::nullopt;
  auto it = std::ranges::find_if(store.consumed_exchanges, [&](const ConsumedExchange& e) {
    return e.code == code && e.rec_id == rec_id && e.redeemer == redeemer && e.origin_node == origin_node;
  });
  if (it == store.consumed_exchanges.end()) return std::nullopt;
  return *it;
}

ApprovalOutcome approval_outcome(std::vector<std::string> granted, std::vector<std::string> pending, std::string who) {
  using K = ApprovalOutcome::Kind;
  const K kind = granted.empty() ? K::NotApproved : pending.empty() ? K::Approved : K::Partial;
  return {kind, std::move(granted), std::move(pending), std::move(who)};
}

bool approval_leaves_pending(const ApprovalOutcome& outcome) {
  return outcome.kind != ApprovalOutcome::Kind::Approved;
}

std::string ApprovalOutcome::text() const {
  const auto g = fmt::format("{}", fmt::join(granted, ", "));
  const auto p = fmt::format("{}", fmt::join(pending, ", "));
  switch (kind) {
    case Kind::Approved: return "approved \u2014 granted " + g;
    case Kind::Partial:
      return fmt::format("PARTIALLY approved \u2014 granted {}; {} still pending, which only {} can answer", g, p, who);
    case Kind::NotApproved:
      return fmt::format("not approved \u2014 {} stays pending, which only {} can answer", p, who);
  }
  return {};
}

}  // namespace kiv::knock

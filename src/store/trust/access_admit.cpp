#include "store/trust/access_admit.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/record.hpp"
#include "proto/emit.hpp"
#include "store/trust/access.hpp"
#include "store/trust/access_chain.hpp"
#include "store/trust/access_file.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::rec {

template <>
struct Record<kiv::access::OutboundRow> {
  using R = kiv::access::OutboundRow;
  static constexpr std::string_view name = "OutboundRow";
  static constexpr auto fields =
      std::tuple{field("endpoint", &R::endpoint), field("node", &R::node), field("ts_ms", &R::ts_ms)};
};
template <>
struct Record<kiv::access::RecentOutbound> {
  static constexpr std::string_view name = "RecentOutbound";
  static constexpr auto fields = std::tuple{field("rows", &kiv::access::RecentOutbound::rows).or_default()};
};

}  // namespace kiv::rec

namespace kiv::access {
namespace {

namespace fs = std::filesystem;

std::uint64_t age(std::uint64_t now, std::uint64_t ts) { return ts > now ? 0 : now - ts; }

struct Sender {
  bool local = false;
  std::string_view node;
  std::optional<std::string_view> endpoint;

  std::string from() const {
    if (!local) return std::string(node);
    return endpoint ? fmt::format("{} on this node", *endpoint) : std::string("a sender on this node");
  }
};

bool same_directory(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return false;
  std::error_code ea, eb;
  const auto ca = fs::canonical(*a, ea);
  const auto cb = fs::canonical(*b, eb);
  return !ea && !eb && ca == cb;
}

bool is_engine_room_target(const NodeContext& node, std::string_view target) {
  return target == kEngineRoomId || same_directory(node.perch_dir(target), node.perch_dir(kEngineRoomId));
}

// The engine room answers only replies to its own outbound; the terminal
// surfaces pass the gate so that its controller can reach it.
bool engine_room_gate(const NodeContext& node, std::string_view target, std::string_view surface, bool reply,
                      const Sender& sender) {
  if (!is_engine_room_target(node, target)) return true;
  if (surface == "RC_VIEW" || surface == "RC_ATTACH") return true;
  if (node.engine_room_offline()) {
    emit::emit_line(fmt::format(
        "ENGINE_ROOM_OFFLINE refusing {} from {}: no controller is attached, so the engine room answers nothing "
        "\u2014 attach it with `kiv rc engine-room` at this machine. The harness is unaffected.",
        surface, sender.from()));
    return false;
  }
  if (reply) return true;
  emit::emit_line(fmt::format(
      "ENGINE_ROOM_INBOUND_LOCKED refusing {} from {}: the engine room answers only replies to its own outbound.",
      surface, sender.from()));
  return false;
}

AdmissionVerdict verdict_of(const AccessDecision& d, bool local) {
  using K = DecisionSource::Kind;
  if (local && d.source.kind == K::ImplicitOpen) return AdmissionVerdict::AdmittedLocal;
  if (!d.allowed) return AdmissionVerdict::Refused;
  if (d.source.subject && (d.source.kind == K::EndpointRule || d.source.kind == K::NodeScopeRule))
    return d.source.subject->kind == SubjectKind::SubnetWildcard ? AdmissionVerdict::AdmittedBySubnetRule
                                                                 : AdmissionVerdict::AdmittedByRule;
  return AdmissionVerdict::AdmittedByPosture;
}

// The episode of a store that cannot be read, remembered beside it.
fs::path degraded_mark(const fs::path& access) {
  fs::path mark = access;
  mark += ".degraded";
  return mark;
}

// Where the mark cannot be written, this process remembers the episodes it
// told, so that a long-lived process still tells each one once.
std::mutex told_mu;
std::map<fs::path, std::string> told_here;  // guarded by told_mu

bool first_told_here(const fs::path& mark, std::string_view error) {
  std::lock_guard lock(told_mu);
  auto [it, fresh] = told_here.try_emplace(mark, error);
  if (!fresh && it->second == error) return false;
  it->second = error;
  return true;
}

// Tells the owner `line` unless this episode (`error`) has been told.
void tell_owner_once(const NodeContext& node, std::string_view error, std::string_view line) {
  if (!node.tell_owner) return;
  const fs::path mark = degraded_mark(node.access_path);
  auto lock = lock_document(mark);  // without it two senders may both tell
  auto told = docfile::read_text(mark);
  if (told && *told == error) return;
  if (!replace_document(mark, error) && !first_told_here(mark, error)) return;
  node.tell_owner(line);
}

void end_degraded_episode(const NodeContext& node) {
  if (!node.tell_owner) return;
  const fs::path mark = degraded_mark(node.access_path);
  std::error_code ec;
  fs::remove(mark, ec);
  std::lock_guard lock(told_mu);
  told_here.erase(mark);
}

std::expected<RecentOutbound, std::string> parse_recent_outbound(std::string_view text) {
  auto doc = rec::read<RecentOutbound>(text);
  if (!doc) return std::unexpected(doc.error().text());
  return std::move(*doc);
}

}  // namespace

bool is_refused(AdmissionVerdict verdict) { return verdict == AdmissionVerdict::Refused; }

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

AdmissionVerdict admit_inbound_in(const NodeContext& node, std::string_view target, std::string_view sender_node,
                                  std::string_view surface, bool reply,
                                  std::optional<std::string_view> sender_endpoint,
                                  std::optional<std::string_view> origin) {
  const auto own = node.own_node_id();
  const Sender sender{own ? *own == sender_node : sender_node.empty(), sender_node, sender_endpoint};

  if (!engine_room_gate(node, target, surface, reply, sender)) return AdmissionVerdict::Refused;
  if (reply) return AdmissionVerdict::AdmittedReply;

  auto store = load_access_store_from(node.access_path);
  if (!store) {
    const std::string error = store.error().text();
    const std::string line =
        sender.local
            ? fmt::format("ACCESS_STORE_DEGRADED_LOCAL admitting {} to {}: {} \u2014 LOCAL TIER ENFORCEMENT "
                          "SUSPENDED: any own-node rules are NOT being applied while the store is unreadable. This "
                          "line prints on every admitted local delivery under a degraded store. Inspect or repair "
                          "the file, or move it aside to start from an empty store on purpose.",
                          surface, target, error)
            : fmt::format("ACCESS_STORE_DEGRADED refusing {} to {} from {}: {} \u2014 repair or re-mint the store "
                          "(`kiv endpoint access open {}`); replies to this endpoint's own outbound still pass",
                          surface, target, sender_node, error, target);
    emit::emit_line(line);
    tell_owner_once(node, error, line);
    // Same-node senders could edit the file anyway; another node gets nothing.
    return sender.local ? AdmissionVerdict::AdmittedLocal : AdmissionVerdict::Refused;
  }
  end_degraded_episode(node);

  AccessQuery query;
  query.local_sender = sender.local;
  query.target = target;
  query.surface = surface;
  query.sender_node = sender_node;
  if (!sender.local) query.sender_subnets = node.live_subnets_of(sender_node);
  if (sender_endpoint) query.sender_endpoint = std::string(*sender_endpoint);
  query.origin = origin_allows_agent(origin);

  const auto decision = evaluate_access(*store, query);
  const auto verdict = verdict_of(decision, sender.local);
  if (is_refused(verdict))
    emit::emit_line(fmt::format("ACCESS_REFUSED {} to {} from {} (tier {})", surface, target, sender_node,
                                decision.source.text()));
  return verdict;
}

AdmissionVerdict admit_inbound(std::string_view target, std::string_view sender_node, std::string_view surface,
                               bool reply, std::optional<std::string_view> sender_endpoint,
                               std::optional<std::string_view> origin) {
  return admit_inbound_in(node_context(), target, sender_node, surface, reply, sender_endpoint, origin);
}

AdmissionVerdict admit_inbound_plain(std::string_view target, std::string_view sender_node,
                                     std::string_view surface, bool reply) {
  return admit_inbound(target, sender_node, surface, reply, std::nullopt, std::nullopt);
}

AdmissionVerdict admit_and_note_outbound_in(const NodeContext& node, std::string_view target,
                                            std::string_view surface,
                                            std::optional<std::string_view> sender_endpoint) {
  const std::string own = node.own_node_id().value_or("");
  const bool reply = sent_to_recently_at(node.recent_outbound_path, target, own, now_ms());
  const auto verdict = admit_inbound_in(node, target, own, surface, reply, sender_endpoint, std::nullopt);
  if (!is_refused(verdict) && sender_endpoint)
    note_recent_outbound_at(node.recent_outbound_path, *sender_endpoint, own, now_ms());
  return verdict;
}

AdmissionVerdict admit_and_note_outbound(std::string_view target, std::string_view surface,
                                         std::optional<std::string_view> sender_endpoint) {
  return admit_and_note_outbound_in(node_context(), target, surface, sender_endpoint);
}

bool recent_outbound_matches(const RecentOutbound& doc, std::string_view endpoint, std::string_view node,
                             std::uint64_t now, std::uint64_t window) {
  return std::ranges::any_of(doc.rows, [&](const OutboundRow& r) {
    return r.endpoint == endpoint && r.node == node && age(now, r.ts_ms) <= window;
  });
}

void note_outbound_row(RecentOutbound& doc, std::string_view endpoint, std::string_view node, std::uint64_t now,
                       std::uint64_t window) {
  auto& rows = doc.rows;
  std::erase_if(rows, [&](const OutboundRow& r) { return age(now, r.ts_ms) > window; });
  auto it = std::ranges::find_if(rows, [&](const OutboundRow& r) { return r.endpoint == endpoint && r.node == node; });
  if (it != rows.end()) it->ts_ms = now;
  else rows.push_back({std::string(endpoint), std::string(node), now});
  if (rows.size() > kMaxOutboundRows) {
    std::ranges::stable_sort(rows, {}, &OutboundRow::ts_ms);
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kMaxOutboundRows));
  }
}

RecentOutbound load_recent_outbound_from(const fs::path& path) { return load_ledger(path, &parse_recent_outbound); }
RecentOutbound load_recent_outbound() { return load_recent_outbound_from(perch::recent_outbound_path()); }

std::expected<void, std::string> save_recent_outbound_to(const RecentOutbound& doc, const fs::path& path) {
  return replace_document(path, rec::write_compact(doc));
}
std::expected<void, std::string> save_recent_outbound(const RecentOutbound& doc) {
  return save_recent_outbound_to(doc, perch::recent_outbound_path());
}

bool sent_to_recently_at(const fs::path& path, std::string_view endpoint, std::string_view node, std::uint64_t now) {
  return recent_outbound_matches(load_recent_outbound_from(path), endpoint, node, now, kReplyWindowMs);
}

void note_recent_outbound_at(const fs::path& path, std::string_view endpoint, std::string_view node,
                             std::uint64_t now) {
  auto lock = lock_document(path);
  if (!lock) return;
  auto doc = load_recent_outbound_from(path);
  note_outbound_row(doc, endpoint, node, now, kReplyWindowMs);
  (void)save_recent_outbound_to(doc, path);
}

bool sent_to_recently(std::string_view endpoint, std::string_view node, std::uint64_t now) {
  return sent_to_recently_at(perch::recent_outbound_path(), endpoint, node, now);
}

void note_recent_outbound(std::string_view endpoint, std::string_view node, std::uint64_t now) {
  note_recent_outbound_at(perch::recent_outbound_path(), endpoint, node, now);
}

}  // namespace kiv::access

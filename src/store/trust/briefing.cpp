#include "store/trust/briefing.hpp"

#include <algorithm>
#include <tuple>

#include "base/timefmt.hpp"
#include "base/utf8.hpp"
#include "proto/identity.hpp"
#include "store/mechanics/textcase.hpp"
#include "store/node/nodeid.hpp"
#include "store/node/roster.hpp"
#include "store/trust/engineroom.hpp"
#include "store/trust/access_write.hpp"

namespace kiv::briefing {

namespace {

constexpr std::string_view kNoRules = "(no rules — every decision comes from the posture tiers above)";
constexpr std::string_view kNodeModeUnset = "not set (the chain bottoms out open)";

// Width in Unicode scalar values, the unit of every column.
std::string escape_cell(std::string_view cell) {
  std::string out;
  for (const char c : cell) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string subject_cell(const RulesetRow& row) {
  return row.subject_label ? "node:" + *row.subject_label : row.subject;
}

std::string table_line(std::span<const std::string> cells, std::span<const std::size_t> widths) {
  std::string line = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += " | ";
    line += cells[i];
    const std::size_t used = utf8::char_count(cells[i]);
    if (used < widths[i]) line.append(widths[i] - used, ' ');  // never cut
  }
  line += " |\n";
  return line;
}

void sort_by_subnet(std::vector<SubnetMode>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const SubnetMode& a, const SubnetMode& b) { return a.subnet < b.subnet; });
}

}  // namespace

NodeLabelBook node_label_book_from(std::span<const RosterMember> members,
                                   const std::optional<std::string>& self_identity,
                                   const std::optional<std::string>& self_name) {
  NodeLabelBook book;
  // A node in several subnets has several rows; its last one wins.
  for (const auto& m : members) book.insert_or_assign(textcase::lower(m.pubkey_hex), m.label);
  if (self_identity && self_name) book.insert_or_assign(textcase::lower(*self_identity), *self_name);
  return book;
}

NodeLabelBook node_label_book() {
  std::vector<RosterMember> members;
  for (const auto& m : roster::load_roster().members) members.push_back({m.pubkey_hex, m.label});
  std::optional<std::string> self;
  std::optional<std::string> name;
  if (auto key = nodeid::read_node_key()) {
    self = identity::pubkey_hex(identity::verifying_key(*key));
    name = timefmt::machine_name();
  }
  return node_label_book_from(members, self, name);
}

std::optional<std::string> node_label(const NodeLabelBook& book, std::string_view node) {
  const auto it = book.find(textcase::lower(node));
  if (it == book.end()) return std::nullopt;
  return it->second;
}

std::string subject_text(const access::Subject& subject) {
  switch (subject.kind) {
    case access::SubjectKind::SenderEndpoint:
      return "endpoint:" + subject.value;
    case access::SubjectKind::Node:
      return "node:" + subject.value;
    case access::SubjectKind::SubnetWildcard:
      return "subnet:" + subject.value;
  }
  return subject.value;
}

RulesetRow row_for_rule(std::string_view scope, std::string_view tier, const access::AccessRule& rule,
                        const NodeLabeler& labeler) {
  RulesetRow row;
  row.scope = scope;
  row.tier = tier;
  row.subject = subject_text(rule.subject);
  if (rule.subject.kind == access::SubjectKind::Node && labeler) {
    if (auto label = labeler(rule.subject.value)) {
      const auto trimmed = utf8::trim(*label);
      if (!trimmed.empty()) row.subject_label = std::string(trimmed);
    }
  }
  if (rule.surfaces.empty()) {
    row.surface = "every";
  } else {
    for (const auto& code : rule.surfaces) {
      if (!row.surface.empty()) row.surface += ',';
      row.surface += code;
    }
  }
  row.decision = rule.decision == access::RuleDecision::Deny ? "deny" : "allow";
  if (rule.origin == access::OriginQualifier::User) row.origin = "user";
  if (rule.origin == access::OriginQualifier::Agent) row.origin = "agent";
  row.provenance = access::provenance_str(rule.provenance);
  row.remove = access::rule_removal_command(scope, rule);
  return row;
}

bool ruleset_row_order(const RulesetRow& a, const RulesetRow& b) {
  // std::optional orders none before any value, as the listing wants.
  return std::tie(a.scope, a.tier, a.subject, a.subject_label, a.surface, a.decision, a.origin, a.provenance,
                  a.remove) <
         std::tie(b.scope, b.tier, b.subject, b.subject_label, b.surface, b.decision, b.origin, b.provenance,
                  b.remove);
}

std::vector<RulesetRow> ruleset_rows(const access::AccessStore& store, const KeepRule& keep,
                                     const NodeLabeler& labeler) {
  std::vector<RulesetRow> rows;
  for (const auto& rule : store.node.rules) {
    if (keep("node", rule)) rows.push_back(row_for_rule("node", "node-rule", rule, labeler));
  }
  for (const auto& acl : store.endpoints) {
    for (const auto& rule : acl.rules) {
      if (keep(acl.endpoint, rule)) rows.push_back(row_for_rule(acl.endpoint, "endpoint-rule", rule, labeler));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), ruleset_row_order);
  return rows;
}

std::string serialize_ruleset_row(const RulesetRow& row) { return rec::write_compact(row); }

EngineRoomBriefing gather_briefing_from(const access::AccessStore& access_store,
                                        const subnet::SubnetStore& subnets,
                                        const std::optional<std::string>& engine_room_home,
                                        const NodeLabelBook& labels, bool controller_offline,
                                        std::optional<std::string> bringup_subnet) {
  EngineRoomBriefing b;
  for (const auto& record : subnet::subnet_records_iter(subnets)) {
    if (auto mode = access::captured_subnet_all_mode(access_store, record.name)) {
      b.captured.push_back({record.name, *mode});
    }
    if (record.declared_seen) b.pending.push_back({record.name, record.declared_seen->mode});
  }
  sort_by_subnet(b.captured);
  sort_by_subnet(b.pending);
  b.anchor_subnet = engine_room_home.value_or("");
  b.node_mode = access_store.node.modes.all;
  b.rules = ruleset_rows(
      access_store, [](std::string_view, const access::AccessRule&) { return true; },
      [&labels](std::string_view node) { return node_label(labels, node); });
  b.bringup_subnet = std::move(bringup_subnet);
  b.controller_offline = controller_offline;
  return b;
}

EngineRoomBriefing gather_briefing(bool controller_offline, std::optional<std::string> bringup_subnet) {
  // An unreadable access store is a husk: no rules, no posture.
  const auto access_store = access::load_access_store_lenient();
  std::optional<std::string> engine_room_home;
  if (auto room = engineroom::load_engine_room()) engine_room_home = room->home_subnet;
  return gather_briefing_from(access_store, subnet::load_subnet_store(), engine_room_home, node_label_book(),
                              controller_offline, std::move(bringup_subnet));
}

std::string_view mode_word(const std::optional<access::Mode>& mode) {
  return mode ? access::mode_word(*mode) : kNodeModeUnset;
}

std::string bringup_line(std::string_view subnet) {
  std::string out = "empowered for ";
  out += subnet;
  out +=
      " via admin bring-up — this seat may set that subnet's control-surface modes until the session ends or the "
      "controller detaches";
  return out;
}

std::string render_briefing(const EngineRoomBriefing& b) {
  std::string out = "ENGINE ROOM — session briefing\n\n";
  if (b.bringup_subnet) {
    out += bringup_line(*b.bringup_subnet);
    out += "\n\n  kiv api empower <subnet> <id> --admin-code <CODE>\n";
    out.append(47, ' ');
    out += "take authority over a subnet's posture\n\n";
  }
  out +=
      "What you are answerable for:\n"
      "  - Authority here lasts exactly one controller seat: when this viewport\n"
      "    detaches or is taken, every empowerment you hold is revoked.\n"
      "  - Nothing you set here reaches another node's rules. A subnet's declared\n"
      "    posture is a declaration; this node adopting it is a separate act.\n"
      "  - You are not advertised to anyone you have not chosen.\n"
      "\n"
      "Posture right now:\n";
  out += "  engine room        ";
  out += b.controller_offline ? "offline (no controller)" : "online (a controller is at the controls)";
  out += '\n';
  if (!b.anchor_subnet.empty()) {
    out += "  anchor subnet        ";
    out += b.anchor_subnet;
    out += '\n';
  }
  out += "  this node          ";
  out += mode_word(b.node_mode);
  out += '\n';
  for (const auto& c : b.captured) {
    out += "  subnet " + c.subnet + "         ";
    out += access::mode_word(c.mode);
    out += " (captured at join)\n";
  }
  out += '\n';
  if (b.pending.empty()) {
    out += "Pending declarations: none — every subnet you hold is enforcing what it declares.\n";
  } else {
    out += "Pending declarations (seen, NOT adopted — this node still enforces the old one):\n";
    for (const auto& p : b.pending) {
      out += "  " + p.subnet + " now declares ";
      out += access::mode_word(p.mode);
      out += " — `kiv api access-refresh " + p.subnet + " engine-room` adopts it\n";
    }
  }
  out += "  kiv api access-refresh <subnet> <id>          adopt a posture that subnet declares\n";
  out += "\nRuleset:\n";
  out += render_ruleset_table(b.rules);
  return out;
}

std::string render_ruleset_table(std::span<const RulesetRow> rows) {
  const std::vector<std::string> header = {"SCOPE", "TIER", "SUBJECT", "SURFACE", "ORIGIN", "DECISION", "FROM"};
  std::vector<std::vector<std::string>> body;
  body.reserve(rows.size());
  for (const auto& r : rows) {
    body.push_back({escape_cell(r.scope), escape_cell(r.tier), escape_cell(subject_cell(r)), escape_cell(r.surface),
                    escape_cell(r.origin.value_or("-")), escape_cell(r.decision), escape_cell(r.provenance)});
  }
  std::vector<std::size_t> widths;
  for (const auto& h : header) widths.push_back(utf8::char_count(h));
  for (const auto& cells : body) {
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], utf8::char_count(cells[i]));
  }
  std::vector<std::string> dashes;
  for (const auto w : widths) dashes.emplace_back(w, '-');

  std::string out = table_line(header, widths);
  out += table_line(dashes, widths);
  for (const auto& cells : body) out += table_line(cells, widths);
  if (rows.empty()) {
    out += kNoRules;
    out += '\n';
  }
  return out;
}

std::expected<void, spool::Error> render_seat_briefing(const std::filesystem::path& perch_dir,
                                                       const EngineRoomBriefing& briefing) {
  return spool::enqueue(perch_dir, kBriefingSender, render_briefing(briefing));
}

}  // namespace kiv::briefing

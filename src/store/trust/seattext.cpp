#include "store/trust/seattext.hpp"

#include <array>
#include <mutex>

#include "base/utf8.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::seattext {

namespace {

using Cells = std::array<std::string_view, 4>;

// The rows below the header; an empty tier number continues the row above.
constexpr std::array<Cells, 6> kTierRows = {{
    {"1", "endpoint-scope rule rows", "endpoint / node / subnet-any-of", "kiv endpoint access <subject>"},
    {"2", "node-scope rule rows", "node / subnet-any-of", "kiv node access <subject>"},
    {"3", "endpoint mode", "per-surface or blanket", "endpoint owner"},
    {"4", "node mode", "per-surface or blanket", "kiv api access-node-mode"},
    {"", "", "", "kiv api access-node-surface-mode (ER)"},
    {"5", "captured subnet mode", "per shared subnet", "join capture / access-refresh"},
}};
constexpr Cells kTierHeader = {"#", "tier", "subjects", "written with"};

std::string tier_row(const Cells& cells) {
  std::string line = "|";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string cell = " ";
    cell += cells[i];
    const std::size_t used = utf8::char_count(cell);
    if (used < kTierCellWidths[i]) cell.append(kTierCellWidths[i] - used, ' ');
    line += cell;
    line += '|';
  }
  line += '\n';
  return line;
}

std::string tier_separator() {
  std::string line = "|";
  for (const std::size_t w : kTierCellWidths) {
    line.append(w, '-');
    line += '|';
  }
  line += '\n';
  return line;
}

std::string rule_tier_block() {
  std::string out = "## Rule tiers — first match wins\n";
  out += tier_row(kTierHeader);
  out += tier_separator();
  for (const auto& row : kTierRows) out += tier_row(row);
  out +=
      "Nothing matched ⇒ open. DISCOVER: open at every closed tier unless a rule or\n"
      "per-surface mode names it.\n"
      "\n";
  return out;
}

constexpr std::string_view kDiscipline =
    "## Discipline (binding on this seat)\n"
    "- A rule does exactly what its tuple says. After every write, restate the\n"
    "  written tuple verbatim — subject, tier, surfaces — never a paraphrase of\n"
    "  what was intended.\n"
    "- Endpoint-scope ≠ node-wide. An instruction that doesn't name its tier\n"
    "  (\"allow DISCOVER under MY_SUBNET\") gets a clarifying question, not a guess.\n"
    "- A notice printed at accept time (conjunction, surface-default) is relayed\n"
    "  to the human as printed, not reinterpreted.\n";

}  // namespace

std::string implicit_open_note(std::span<const access::ControlSurface> rows) {
  std::string out =
      "A rule covers only the surfaces it lists; unlisted surfaces fall through to the\n"
      "tiers below. ";
  std::string codes;
  for (const auto& row : rows) {
    if (!row.implicit_open) continue;
    if (!codes.empty()) codes += ", ";
    codes += row.code;
  }
  if (codes.empty()) {
    out += "On by default: none — a blanket closed posture reaches every\nsurface above.\n\n";
  } else {
    out += "On by default, and so NOT reached by a blanket closed\nposture: ";
    out += codes;
    out += ". The per-surface verb in tier 4 is the only thing that closes one.\n\n";
  }
  return out;
}

std::string compose_engine_room_seat(std::span<const access::ControlSurface> rows) {
  std::string out = "Seat: engine room, this node's admin surface for node-tier access policy.\n\n";
  out += rule_tier_block();
  out += "## Control surfaces\n";
  out += access::format_surface_list(rows);
  out += implicit_open_note(rows);
  out += kDiscipline;
  return out;
}

std::string engine_room_seat_text() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] { text = compose_engine_room_seat(access::surfaces()); });
  return text;
}

bool is_engine_room_role(std::string_view agent_id) { return agent_id == kEngineRoomId; }

std::filesystem::path live_role_path(const std::filesystem::path& root, std::string_view agent_id) {
  return root / "agents" / std::filesystem::path(std::string(agent_id)) / "live-role.md";
}

std::optional<std::string> live_role_text(const std::filesystem::path& root, std::string_view agent_id) {
  if (is_engine_room_role(agent_id)) return engine_room_seat_text();
  auto text = docfile::read_text(live_role_path(root, agent_id));
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kiv::seattext

#include "store/trust/surface.hpp"

#include <array>

namespace kiv::access {
namespace {

constexpr std::array<ControlSurface, 11> kSurfaces{{
    {"MSG", "direct messages", true, false},
    {"RC_VIEW", "read-only terminal viewing", false, false},
    {"RC_ATTACH", "interactive terminal control", false, false},
    {"DIGEST", "cross-node digest pull", false, false},
    {"WAKE", "waking a resting endpoint", false, false},
    {"SUSPEND", "suspending a running endpoint", false, false},
    {"XFER", "file transfer", false, false},
    {"SHELL_LINK", "driving a linked shell", false, false},
    {"DISCOVER", "being found: resolve, advertise, and the resources blurb", false, true},
    {"WEB", "reading served resources over HTTP", false, true},
    {"FORK", "forking this endpoint, mind and all", false, false},
}};

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const ControlSurface* row_of(std::string_view code) {
  for (const auto& row : kSurfaces)
    if (surface_code_eq(row.code, code)) return &row;
  return nullptr;
}

}  // namespace

std::span<const ControlSurface> surfaces() { return kSurfaces; }

bool surface_code_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::optional<std::string_view> find_surface(std::string_view code) {
  if (const auto* row = row_of(code)) return row->code;
  return std::nullopt;
}

bool surface_default_open(std::string_view code) {
  const auto* row = row_of(code);
  return row && row->default_open;
}

bool surface_implicit_open(std::string_view code) {
  const auto* row = row_of(code);
  return row && row->implicit_open;
}

std::vector<std::string> surface_code_list() {
  std::vector<std::string> out;
  for (const auto& row : kSurfaces) out.emplace_back(row.code);
  return out;
}

std::vector<std::string> non_implicit_surface_codes() {
  std::vector<std::string> out;
  for (const auto& row : kSurfaces)
    if (!row.implicit_open) out.emplace_back(row.code);
  return out;
}

std::string_view grant_scope_phrase(bool default_open) {
  return default_open ? "a grant binds the single sender" : "a grant admits the whole machine";
}

std::string format_surface_list(std::span<const ControlSurface> rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "  ";
    out += row.code;
    out += " \u2014 ";
    out += row.description;
    out += " (";
    out += grant_scope_phrase(row.default_open);
    out += ")\n";
  }
  return out;
}

std::string surface_table_rows() { return "Control surfaces:\n" + format_surface_list(kSurfaces); }

std::optional<std::string> dead_subject_surface(std::span<const std::string> surfaces) {
  const std::vector<std::string> all = surfaces.empty() ? surface_code_list() : std::vector<std::string>{};
  for (const auto& code : surfaces.empty() ? std::span<const std::string>(all) : surfaces)
    if (!surface_default_open(code)) return code;
  return std::nullopt;
}

}  // namespace kiv::access

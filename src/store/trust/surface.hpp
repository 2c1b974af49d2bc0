// The control surfaces: the eleven kinds of access to an endpoint that the
// access store can open or close on its own (messages, terminal view and
// control, digest pulls, wake, suspend, file transfer, shell driving,
// discovery, web reading, forking).
//
// The table is fixed and built in; everything here is a pure lookup, safe from
// any thread. Surface codes are matched ignoring ASCII case (and nothing else:
// no trimming); the table's spelling is the canonical one. The functions live
// in `kiv::access` because every caller reaches them as part of the access
// store.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::access {

struct ControlSurface {
  std::string_view code;
  std::string_view description;
  // A grant of this surface binds the single sender (only MSG).
  bool default_open = false;
  // A blanket posture does not reach this surface; only its own
  // per-surface entry can close it (DISCOVER and WEB).
  bool implicit_open = false;
};

// The eleven rows in table order (the order of every listing).
std::span<const ControlSurface> surfaces();

// True when `a` and `b` are equal byte for byte after folding A-Z to a-z.
bool surface_code_eq(std::string_view a, std::string_view b);

// The table's own code of the row matching `code` ignoring ASCII case.
std::optional<std::string_view> find_surface(std::string_view code);
// Flags of the matching row; false when no row matches.
bool surface_default_open(std::string_view code);
bool surface_implicit_open(std::string_view code);

// The eleven codes in table order.
std::vector<std::string> surface_code_list();
// The codes of the nine surfaces that a blanket posture reaches, in table order.
std::vector<std::string> non_implicit_surface_codes();

// "a grant binds the single sender" when set, else "a grant admits the whole machine".
std::string_view grant_scope_phrase(bool default_open);
// One listing line per row, in the order given: "  CODE — description (scope)\n".
std::string format_surface_list(std::span<const ControlSurface> rows);
// "Control surfaces:\n" and the listing of all eleven rows.
std::string surface_table_rows();

// The first of `surfaces` (every surface in table order when the list is
// empty) on which a message carries no proven sender, so that a rule about
// one sender endpoint could never match there; none when every one carries
// one. Only a default-open surface carries a proven sender.
std::optional<std::string> dead_subject_surface(std::span<const std::string> surfaces);

}  // namespace kiv::access

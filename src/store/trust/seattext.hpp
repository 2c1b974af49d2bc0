// The engine room's seat text, and the live role of any agent.
//
// Every live agent's prompt carries a role text. An ordinary agent's role is
// the `live-role.md` its owner keeps in the agent's context branch; the engine
// room's role is built in, the same on every node, with no writer: it states
// what the seat governs (node-tier access policy), how the rule tiers rank,
// which control surfaces exist and which of them a blanket closed posture
// does not reach, and the discipline the seat keeps when it writes rules.
//
// The seat text is composed from the access store's control-surface table
// once per process (a once-only initialisation, so concurrent first callers
// compose it once and all get the same text) and never changes while the
// process lives. Composing cannot fail. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/trust/engineroom.hpp"
#include "store/trust/surface.hpp"

namespace kiv::seattext {

// The reserved agent id of the engine room, compared byte for byte.
using engineroom::kEngineRoomId;

// Width of each cell of the rule-tier table in characters, the leading blank
// included; with the four bars and the closing one every row is 106 long.
inline constexpr std::size_t kTierCellWidths[] = {3, 26, 33, 39};

// The seat text composed over the built-in control-surface table; a copy of
// the text kept since the first call.
std::string engine_room_seat_text();
// The seat text over `rows` (in the order given).
std::string compose_engine_room_seat(std::span<const access::ControlSurface> rows);
// The paragraph on the surfaces a blanket closed posture does not reach,
// ending in a blank line.
std::string implicit_open_note(std::span<const access::ControlSurface> rows);
// True exactly for "engine-room".
bool is_engine_room_role(std::string_view agent_id);

// root/agents/<agent id>/live-role.md.
std::filesystem::path live_role_path(const std::filesystem::path& root, std::string_view agent_id);
// The engine room's seat text for "engine-room" (its file under `root` is
// never read); otherwise the whole of the agent's live-role.md as text, or
// none when it is missing, unreadable or not UTF-8.
std::optional<std::string> live_role_text(const std::filesystem::path& root, std::string_view agent_id);

}  // namespace kiv::seattext

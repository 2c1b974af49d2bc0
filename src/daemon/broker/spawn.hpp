// Session spawn: "spawn" and "spawn-fresh" start a child program under a
// pseudo-console and record it as one row of the session table.
//
// A spawn creates the child, its input queue and writer thread, its output
// state (with the requesting connection attached as controller from
// sequence 0), the output reader that feeds that state, and the exit waiter
// (broker/exit.hpp); then it inserts the row and answers "spawned"
// {session_id, pid}. Output may reach the requester before that answer.
//
// Spawns for one endpoint are single-flight. The first takes a claim on the
// endpoint; others wait (looking again every `kGatePoll`, or as soon as a
// claim leaves) until the endpoint has a live session, which "spawn" then
// answers with ("spawned" naming it; nothing new is made) and "spawn-fresh"
// refuses with "spawn-conflict". A claim that stays in one phase past its
// ceiling is taken over. A live session whose child has died (or, for an
// adapter session past the client grace, whose child has no live
// descendant) is killed and waited out of the table before the new spawn
// goes on. A spawn without an endpoint takes no part in any of this. Every
// step is traced with one "SPAWN_PHASE:<endpoint> phase=<phase> t_ms=<ms>"
// line.
//
// Settings, each a whole unsigned decimal number (anything else is unset):
// KIV_SPAWN_CLIENT_GRACE_MS (read at every check), KIV_INPUT_QUEUE_DEPTH (at
// every spawn), and two test seams read once: KIV_WAKE_WEDGE_CEILING_MS (one
// ceiling for every phase, clamped to 50 ms ... 600000 ms) and
// KIV_SPAWN_STRETCH_MS (a hold after pty_creating, at most 30000 ms). The exit
// waiter's seams KIV_TEST_EXIT_WAITER_SUPPRESSED and KIV_TEST_EXIT_WAIT_ERR
// count as set for any value and are read at every spawn.
//
// Idle-delivery translation programs are not hosted by this build: a spawn
// that names one runs its session without it and says so in one
// TRANSLATION_UNAVAILABLE line.
//
// Lock order: the session table, then the spawn claims; neither is held
// while the spawn waits, kills, creates the child or answers. Any
// connection thread; any number of spawns run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/dispatch.hpp"
#include "daemon/broker/state.hpp"
#include "daemon/catalogue/session.hpp"

namespace kiv::broker {

// Phase ceilings: a claim that stays in one phase this long is wedged.
inline constexpr std::chrono::milliseconds kPtyCreatingCeiling{120000};
inline constexpr std::chrono::milliseconds kPhaseCeiling{30000};
// The clamp of the KIV_WAKE_WEDGE_CEILING_MS seam.
inline constexpr std::chrono::milliseconds kWedgeCeilingFloor{50};
inline constexpr std::chrono::milliseconds kWedgeCeilingTop{600000};
// The longest KIV_SPAWN_STRETCH_MS hold.
inline constexpr std::chrono::milliseconds kSpawnStretchTop{30000};
// An adapter session this old whose child has no live descendant is dead.
inline constexpr std::chrono::milliseconds kClientGrace{30000};
// How often a waiting spawn looks at the gate again.
inline constexpr std::chrono::milliseconds kGatePoll{50};
// How long a reaped dead session may take to leave the table by itself.
inline constexpr std::chrono::milliseconds kZombieLeaveWait{5000};

enum class SpawnPolicy {
  ResumeOrReuse,  // "spawn": the endpoint's live session is the answer
  Fresh,          // "spawn-fresh": the endpoint's live session is a conflict
};

// "spawn": appends the session (new or reused) to the connection's sessions.
// "bad spawn payload: <error>" (also for an endpoint that is not a valid
// endpoint id; nothing is traced or started), or the spawn's own failure.
Outcome handle_spawn(const Request& request);
// "spawn-fresh": the same, appending nothing after a conflict.
Outcome handle_spawn_fresh(const Request& request);

// The spawn itself. Sends "spawned" or "spawn-conflict" on `writer` and
// returns the session (none after a conflict), or the failure text
// ("spawn failed: <error>", "drain failed: <error>") for the caller to send.
std::expected<std::optional<std::uint64_t>, std::string> broker_spawn_session(BrokerState& state,
                                                                              const catalogue::SpawnReq& req,
                                                                              const Writer& writer,
                                                                              SpawnPolicy policy);

// The id of the first row (in id order) whose endpoint is `endpoint`.
std::optional<std::uint64_t> live_session_of(BrokerState& state, std::string_view endpoint);

// The ceiling of `phase`: `override` for every phase when given, else
// kPtyCreatingCeiling for "pty_creating" and kPhaseCeiling for the others.
std::chrono::milliseconds phase_ceiling(std::string_view phase, std::optional<std::chrono::milliseconds> override);
// With the KIV_WAKE_WEDGE_CEILING_MS seam, read once.
std::chrono::milliseconds phase_ceiling(std::string_view phase);
// The seam's asked value clamped to kWedgeCeilingFloor ... kWedgeCeilingTop.
std::chrono::milliseconds clamp_wedge_ceiling(std::uint64_t asked_ms);

// KIV_SPAWN_CLIENT_GRACE_MS, else kClientGrace.
std::chrono::milliseconds client_grace();

// What the gate reads of an endpoint's live session.
struct LiveSession {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
  bool has_adapter = false;
  std::chrono::milliseconds age{0};
};

// Dead: its child is gone; or, with an adapter and at least `grace` old, no
// descendant of its child is alive. A session without a pid is never dead.
bool is_dead_session(const LiveSession& live, std::chrono::milliseconds grace);

}  // namespace kiv::broker

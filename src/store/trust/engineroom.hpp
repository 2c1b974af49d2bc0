// The engine room: the node's administrative seat, and the attempt ledgers
// that throttle guessed codes at its doors.
//
// The engine room is one reserved endpoint, "engine-room", anchored in one
// subnet of the node. Its record, identity/trust/engine-room.json, exists
// only once the engine-room ceremony has run; without it the node has no
// engine room. Its live state (is a controller at the controls, which session
// runs) is read from its perch's info.json on every call; nothing is cached.
//
// A gate ledger counts the failed attempts at one door (bringing the engine
// room up, a seal-ceremony code, an admin code for empowerment) and shuts the
// door for an exponential backoff after each failure. A door's load, verdict,
// apply and save run under the ledger's lock (`attempt_gate`), so two
// attempts at one moment are judged one after the other and neither guess is
// lost. Every guess is counted, or refused as throttled.
//
// Loading never fails: a missing record is "no engine room", a missing ledger
// is fresh; an unreadable or unparsable one is set aside with a notice and
// reads the same way. Saving replaces the file atomically. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "platform/error.hpp"

namespace kiv::engineroom {

using Error = platform::Error;

// The reserved endpoint id, compared byte for byte.
inline constexpr std::string_view kEngineRoomId = "engine-room";

// Never changes: the stored form of identity/trust/engine-room.json.
struct EngineRoom {
  std::string home_subnet;                // bringing it up asks for a code of this subnet
  std::string adapter;                    // the harness adapter hosting its session
  std::vector<std::string> advertise_to;  // subnets that may learn it exists; written only when not empty
  std::uint64_t provisioned_ms = 0;       // ms since the Unix epoch
  bool operator==(const EngineRoom&) const = default;
};

// Never changes: the stored form of a gate file.
struct GateLedger {
  std::uint32_t failures = 0;         // failed attempts since the last success
  std::uint64_t last_failure_ms = 0;  // ms since the Unix epoch
  bool operator==(const GateLedger&) const = default;
};

// ---- Record and documents ----
std::optional<EngineRoom> load_engine_room();
std::optional<EngineRoom> load_engine_room_from(const std::filesystem::path& path);
std::expected<void, Error> save_engine_room_to(const EngineRoom& record, const std::filesystem::path& path);

struct Provisioned {
  EngineRoom record;
  bool existed = false;  // a record was there before and was replaced whole
};
// Writes a fresh record (empty whitelist); the gate ledgers are not touched.
std::expected<Provisioned, Error> provision_engine_room(const std::filesystem::path& path, std::string_view home_subnet,
                                                        std::string_view adapter, std::uint64_t now_ms);
// Removes engine-room.json; a missing file counts as removed.
std::expected<void, Error> clear_engine_room();

// ---- The reserved id ----
bool is_engine_room(std::string_view id);
// The refusal shown when something tries to bring the reserved id up by
// hand; none for every other id.
std::optional<std::string> engine_room_reserved_refusal(std::string_view id);
std::filesystem::path engine_room_perch_dir();

// ---- Live state ----
// True unless a record exists and its info.json says `controlled`.
bool engine_room_offline();
// The session its info.json records; none when unreadable or empty.
std::optional<std::string> engine_room_session_id();
// For the engine room only: removes its current session's empowerments. Any
// other id, or no session, does nothing and succeeds.
std::expected<void, Error> revoke_engine_room_empowerment(std::string_view endpoint);
bool controller_changed(std::optional<std::uint64_t> previous, std::optional<std::uint64_t> next);
bool ticket_mismatch(std::optional<std::uint64_t> recorded, std::uint64_t presented);

// ---- Advertisement ----
bool advertises_to(const EngineRoom& record, std::string_view subnet);
bool has_advertise_targets(const EngineRoom& record);
bool engine_room_hidden(bool offline, bool advertised);
// Online and with at least one whitelisted subnet.
bool engine_room_advertised();

// ---- Gate ledger ----
namespace gate {
struct Passed {
  bool operator==(const Passed&) const = default;
};
struct Failed {
  std::uint32_t failures = 0;
  std::uint64_t backoff_ms = 0;
  bool brute_force = false;  // the new count is above 3
  bool operator==(const Failed&) const = default;
};
struct Throttled {
  std::uint64_t wait_ms = 0;
  bool operator==(const Throttled&) const = default;
};
struct NoAttempt {
  bool operator==(const NoAttempt&) const = default;
};
}  // namespace gate
using GateVerdict = std::variant<gate::Passed, gate::Failed, gate::Throttled, gate::NoAttempt>;

namespace bringup {
struct Admitted {
  bool operator==(const Admitted&) const = default;
};
struct NoAdapter {
  bool operator==(const NoAdapter&) const = default;
};
struct CodeRefused {
  std::uint32_t failures = 0;
  bool brute_force = false;
  bool operator==(const CodeRefused&) const = default;
};
struct NoCode {
  bool operator==(const NoCode&) const = default;
};
}  // namespace bringup
using BringUpGate =
    std::variant<bringup::Admitted, bringup::NoAdapter, gate::Throttled, bringup::CodeRefused, bringup::NoCode>;

// What was presented at a door: nothing, a matching code or a wrong one.
enum class Outcome { None, Success, Failure };

GateLedger load_gate_ledger();
std::expected<void, Error> save_gate_ledger(const GateLedger& ledger);
GateLedger load_gate_ledger_from(const std::filesystem::path& path);
std::expected<void, Error> save_gate_ledger_to(const GateLedger& ledger, const std::filesystem::path& path);

std::uint64_t gate_backoff_ms(std::uint32_t failures);
// Judges one attempt; changes nothing. A throttled door ignores the outcome.
GateVerdict gate_verdict(const GateLedger& ledger, std::uint64_t now_ms, Outcome outcome);
void apply_gate_verdict(GateLedger& ledger, const GateVerdict& verdict, std::uint64_t now_ms);
BringUpGate bring_up_gate(bool adapter_registered, const GateVerdict& verdict);

// One attempt at the door whose ledger is `path`, whole: under the ledger's
// lock, loads it, reads the clock, judges `outcome`, applies the verdict and
// saves it (not for `NoAttempt`, which changes nothing). An error (the lock
// or the save failed) is a refusal of the attempt: a limit that cannot be
// recorded is not a limit.
std::expected<GateVerdict, Error> attempt_gate(const std::filesystem::path& path, Outcome outcome);
// The same with the clock given (read once, after the lock is taken).
using Clock = std::uint64_t (*)();
std::expected<GateVerdict, Error> attempt_gate(const std::filesystem::path& path, Outcome outcome, Clock clock);

}  // namespace kiv::engineroom

template <>
struct kiv::rec::Record<kiv::engineroom::EngineRoom> {
  using T = kiv::engineroom::EngineRoom;
  static constexpr std::string_view name = "EngineRoom";
  static constexpr auto fields =
      std::tuple{rec::field("home_subnet", &T::home_subnet), rec::field("adapter", &T::adapter),
                 rec::field("advertise_to", &T::advertise_to).or_default().skip_if_default(),
                 rec::field("provisioned_ms", &T::provisioned_ms).or_default()};
};

template <>
struct kiv::rec::Record<kiv::engineroom::GateLedger> {
  using T = kiv::engineroom::GateLedger;
  static constexpr std::string_view name = "GateLedger";
  static constexpr auto fields = std::tuple{rec::field("failures", &T::failures).or_default(),
                                            rec::field("last_failure_ms", &T::last_failure_ms).or_default()};
};

#include "store/trust/engineroom.hpp"

#include <algorithm>
#include <limits>

#include "store/endpoint/info.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/mechanics/storedoc.hpp"
#include "store/node/empower.hpp"
#include "store/node/perch.hpp"

namespace kiv::engineroom {

namespace fs = std::filesystem;

namespace {

// The backoff doubles from one second per failure and stops at one hour.
constexpr std::uint64_t kFirstBackoffMs = 1000;
constexpr std::uint64_t kMaxBackoffMs = 3'600'000;
constexpr std::uint32_t kMaxDoublings = 32;
// The first three failures in a row raise no alarm.
constexpr std::uint32_t kQuietFailures = 3;

std::optional<info::InfoJson> engine_room_info() { return info::read_info_json(engine_room_perch_dir()); }

}  // namespace

// ---- Record and documents ----

std::optional<EngineRoom> load_engine_room_from(const fs::path& path) {
  auto text = storedoc::read_document(path);
  if (!text) return std::nullopt;
  auto record = rec::read<EngineRoom>(*text);
  if (!record) {
    storedoc::set_aside(path, record.error().text());
    return std::nullopt;
  }
  return std::move(*record);
}

std::optional<EngineRoom> load_engine_room() { return load_engine_room_from(perch::engine_room_path()); }

std::expected<void, Error> save_engine_room_to(const EngineRoom& record, const fs::path& path) {
  return storedoc::save(record, path);
}

std::expected<Provisioned, Error> provision_engine_room(const fs::path& path, std::string_view home_subnet,
                                                        std::string_view adapter, std::uint64_t now_ms) {
  Provisioned out;
  out.existed = load_engine_room_from(path).has_value();
  out.record = EngineRoom{std::string(home_subnet), std::string(adapter), {}, now_ms};
  if (auto saved = save_engine_room_to(out.record, path); !saved) return std::unexpected(saved.error());
  return out;
}

std::expected<void, Error> clear_engine_room() { return empower::remove_if_present(perch::engine_room_path()); }

// ---- The reserved id ----

bool is_engine_room(std::string_view id) { return id == kEngineRoomId; }

std::optional<std::string> engine_room_reserved_refusal(std::string_view id) {
  if (!is_engine_room(id)) return std::nullopt;
  const std::string name(id);
  return "'" + name +
         "' is reserved for this node's engine room and is never brought up by hand \xE2\x80\x94 bring it up with "
         "`kiv rc " +
         name + "`, which asks for a member or admin code for its anchor subnet. Nothing was created.";
}

fs::path engine_room_perch_dir() {
  // The reserved id is a valid plain id, so its perch always has a path.
  return perch::perch_dir(kEngineRoomId).value();
}

// ---- Live state ----

bool engine_room_offline() {
  const auto info = engine_room_info();
  const bool controlled = info && info->controlled;
  const bool provisioned = load_engine_room().has_value();
  return !(provisioned && controlled);
}

std::optional<std::string> engine_room_session_id() {
  auto info = engine_room_info();
  if (!info || info->session_id.empty()) return std::nullopt;
  return std::move(info->session_id);
}

std::expected<void, Error> revoke_engine_room_empowerment(std::string_view endpoint) {
  if (!is_engine_room(endpoint)) return {};
  const auto session = engine_room_session_id();
  if (!session) return {};
  return empower::remove_session_empowerments(*session);
}

bool controller_changed(std::optional<std::uint64_t> previous, std::optional<std::uint64_t> next) {
  return previous != next;
}

bool ticket_mismatch(std::optional<std::uint64_t> recorded, std::uint64_t presented) {
  return !(recorded && *recorded == presented);
}

// ---- Advertisement ----

bool advertises_to(const EngineRoom& record, std::string_view subnet) {
  return std::ranges::find(record.advertise_to, subnet) != record.advertise_to.end();
}

bool has_advertise_targets(const EngineRoom& record) { return !record.advertise_to.empty(); }

bool engine_room_hidden(bool offline, bool advertised) { return offline || !advertised; }

bool engine_room_advertised() {
  const auto record = load_engine_room();
  const bool targets = record && has_advertise_targets(*record);
  return !engine_room_hidden(engine_room_offline(), targets);
}

// ---- Gate ledger ----

GateLedger load_gate_ledger_from(const fs::path& path) { return storedoc::load<GateLedger>(path); }

std::expected<void, Error> save_gate_ledger_to(const GateLedger& ledger, const fs::path& path) {
  return storedoc::save(ledger, path);
}

GateLedger load_gate_ledger() { return load_gate_ledger_from(perch::engine_room_gate_path()); }

std::expected<void, Error> save_gate_ledger(const GateLedger& ledger) {
  return save_gate_ledger_to(ledger, perch::engine_room_gate_path());
}

std::uint64_t gate_backoff_ms(std::uint32_t failures) {
  if (failures == 0) return 0;
  const std::uint32_t doublings = std::min(failures - 1, kMaxDoublings);
  // 1000 * 2^32 fits in 64 bits, so the shift cannot overflow.
  return std::min(kFirstBackoffMs << doublings, kMaxBackoffMs);
}

GateVerdict gate_verdict(const GateLedger& ledger, std::uint64_t now_ms, Outcome outcome) {
  const std::uint64_t backoff = gate_backoff_ms(ledger.failures);
  // A clock that went back keeps the door shut for the whole backoff.
  const std::uint64_t elapsed = now_ms >= ledger.last_failure_ms ? now_ms - ledger.last_failure_ms : 0;
  if (ledger.failures > 0 && elapsed < backoff) return gate::Throttled{backoff - elapsed};
  switch (outcome) {
    case Outcome::None: return gate::NoAttempt{};
    case Outcome::Success: return gate::Passed{};
    case Outcome::Failure: break;
  }
  const std::uint32_t count =
      ledger.failures == std::numeric_limits<std::uint32_t>::max() ? ledger.failures : ledger.failures + 1;
  return gate::Failed{count, gate_backoff_ms(count), count > kQuietFailures};
}

void apply_gate_verdict(GateLedger& ledger, const GateVerdict& verdict, std::uint64_t now_ms) {
  if (std::holds_alternative<gate::Passed>(verdict)) {
    ledger = GateLedger{};
  } else if (const auto* failed = std::get_if<gate::Failed>(&verdict)) {
    ledger.failures = failed->failures;
    ledger.last_failure_ms = now_ms;
  }
}

BringUpGate bring_up_gate(bool adapter_registered, const GateVerdict& verdict) {
  if (!adapter_registered) return bringup::NoAdapter{};
  struct Map {
    BringUpGate operator()(const gate::Passed&) const { return bringup::Admitted{}; }
    BringUpGate operator()(const gate::Failed& f) const { return bringup::CodeRefused{f.failures, f.brute_force}; }
    BringUpGate operator()(const gate::Throttled& t) const { return t; }
    BringUpGate operator()(const gate::NoAttempt&) const { return bringup::NoCode{}; }
  };
  return std::visit(Map{}, verdict);
}

std::expected<GateVerdict, Error> attempt_gate(const fs::path& path, Outcome outcome, Clock clock) {
  // Held from the load to the save: two attempts at one moment are judged
  // one after the other, so the second sees the first's failure.
  auto lock = storedoc::lock_document(path);
  if (!lock) return std::unexpected(lock.error());
  GateLedger ledger = load_gate_ledger_from(path);
  const std::uint64_t now = clock();
  const GateVerdict verdict = gate_verdict(ledger, now, outcome);
  if (std::holds_alternative<gate::NoAttempt>(verdict)) return verdict;
  apply_gate_verdict(ledger, verdict, now);
  if (auto saved = save_gate_ledger_to(ledger, path); !saved) return std::unexpected(saved.error());
  return verdict;
}

std::expected<GateVerdict, Error> attempt_gate(const fs::path& path, Outcome outcome) {
  return attempt_gate(path, outcome, docfile::now_ms);
}

}  // namespace kiv::engineroom

// The endpoint record `info.json` of a perch, and the quick status and
// liveness tests that read it.
//
// Every operation takes the perch directory. Writers serialise on the
// sibling lock file `.info.lock` (an exclusive flock, waited for without a
// time-out, released when the guard is destroyed or the process ends) and
// replace `info.json` through the synced atomic write, so a reader sees the
// old or the new record whole. Readers take no lock and make five immediate
// attempts, riding over a file that is being replaced. Each locked operation
// holds one record's lock for one read, one change and one write; a change
// function runs under the lock and must not lock the same record again. A
// write of a whole record over one that does not read moves that one aside
// first ("info.json.corrupt-<ms>", one notice), so it is never wiped.
//
// The typed reader refuses a record with a key given twice, a wrong type or
// width, a missing required key, or text that is not one JSON object; keys it
// does not know are dropped by the next rewrite. The status tests read the
// document as plain JSON instead, so an old or partly foreign record still
// answers, and tell a missing document from a torn one. Nothing is cached
// between calls; any thread or process.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "platform/flock.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::info {

using Error = ioerr::Error;

inline constexpr std::string_view kInfoFile = "info.json";
inline constexpr std::string_view kLockFile = ".info.lock";
inline constexpr int kReadAttempts = 5;
inline constexpr std::string_view kAbsentOrUnreadable = "info.json absent or unreadable";

// Status words of `status`, rest states of `rest_state`, type tags of `state`.
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kUnbound = "unbound";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kLiveAgent = "live_agent";

// `pid`: a JSON number within 32 bits or a string; a number never equals a
// string. Writers here write the number form.
using PidValue = json::Value;
bool pid_value_valid(const PidValue& pid);
std::optional<std::uint32_t> pid_number(const PidValue& pid);
bool pid_equal(const PidValue& a, const PidValue& b);

enum class PidRole { Relay, Binder };

struct PsycheHostError {
  std::string reason;
  std::string ts;  // UTC time text of the last failure
  std::uint32_t attempts = 0;
  std::map<std::string, std::string> slots;
  bool operator==(const PsycheHostError&) const = default;
};

struct PsycheRoleAbsent {
  std::string role;
  std::string since;  // UTC time text
  bool operator==(const PsycheRoleAbsent&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  bool controlled = false;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<PsycheRoleAbsent> psyche_role_absent;
  std::optional<std::string> host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;  // written only as true
  std::optional<std::string> translation_fault;
  std::map<std::string, std::string> read_env;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<std::uint64_t> pid_started_at;  // proc::creation_time of `pid`
  std::optional<PidRole> pid_role;
};

// ---- Reading and writing ----

std::optional<InfoJson> read_info_json(const std::filesystem::path& dir);
// Parses one record; none when the text is not a readable `InfoJson`.
std::optional<InfoJson> parse_info_json(std::string_view text);
// The compact document text, key order fixed, absent fields left out.
std::string info_json_text(const InfoJson& record);

InfoJson new_info_json(std::string id, std::string started, std::uint32_t pid, std::string session_id,
                       std::string state);

std::expected<flock::LockFile, Error> lock_info(const std::filesystem::path& dir);
// Replaces `info.json`; the caller holds the lock.
std::expected<void, Error> write_info_json(const std::filesystem::path& dir, const InfoJson& record);
// Lock, write the whole record, release. A record in place that does not
// read is first moved aside as "info.json.corrupt-<ms>" with one notice; when
// it cannot be moved, nothing is written and that failure is returned.
std::expected<void, Error> update_info_locked(const std::filesystem::path& dir, const InfoJson& record);

// Read-modify-write under the lock. `change` edits the record in place and
// may return a result; a missing or unreadable record fails with
// kAbsentOrUnreadable and nothing is written.
template <class F>
  requires std::invocable<F&, InfoJson&>
auto modify_info_locked(const std::filesystem::path& dir, F&& change)
    -> std::expected<std::invoke_result_t<F&, InfoJson&>, Error>;

// Read-or-create under the lock: `build` gets the current record or none and
// returns the record to keep (written and returned) or an error (nothing
// written). A record in place that did not read is moved aside before the
// write, as by `update_info_locked`.
std::expected<InfoJson, Error> upsert_info_locked(
    const std::filesystem::path& dir,
    const std::function<std::expected<InfoJson, Error>(std::optional<InfoJson>)>& build);

// ---- Setters (each one locked read-modify-write) ----

std::expected<void, Error> set_status(const std::filesystem::path& dir, std::string_view status);
std::expected<void, Error> set_driven_by(const std::filesystem::path& dir, std::optional<std::string> node);
std::expected<void, Error> set_controlled(const std::filesystem::path& dir, bool controlled);
// 0 is stored as absent.
std::expected<void, Error> set_viewer_count(const std::filesystem::path& dir, std::uint32_t count);
std::expected<void, Error> set_controllable(const std::filesystem::path& dir, std::optional<bool> controllable);
std::expected<void, Error> set_input_backpressure(const std::filesystem::path& dir, bool backed_up);
std::expected<void, Error> set_translation_fault(const std::filesystem::path& dir, std::optional<std::string> fault);
std::expected<void, Error> set_host_error(const std::filesystem::path& dir, std::optional<std::string> error);
std::expected<void, Error> set_resources(const std::filesystem::path& dir, std::optional<std::string> resources);
std::expected<void, Error> set_rest_state(const std::filesystem::path& dir, std::string_view rest_state,
                                          std::optional<std::uint64_t> dormant_since_ms);
std::expected<void, Error> set_auto_suspend_after_ms(const std::filesystem::path& dir, std::uint64_t ms);
// With a reason: a new error stamped now, `attempts` one more than before
// (saturating; 1 after none). With none: cleared.
std::expected<void, Error> set_psyche_host_error(const std::filesystem::path& dir, std::optional<std::string> reason,
                                                 const std::map<std::string, std::string>& slots);
// With a role: recorded now, unless that same role is recorded already.
std::expected<void, Error> set_psyche_role_absent(const std::filesystem::path& dir, std::optional<std::string> role);
// Unless a session id is given and differs from the record's: "offline",
// "suspended", no dormant time. True when it set them.
std::expected<bool, Error> mark_offline_if_session(const std::filesystem::path& dir,
                                                   std::optional<std::string_view> session_id);
// Only for an "online" record of exactly that session and numeric pid.
std::expected<bool, Error> mark_offline_if_session_and_pid(const std::filesystem::path& dir,
                                                           std::string_view session_id, std::uint32_t pid);
// "offline" becomes "unbound"; returns the record's session id when it did.
std::expected<std::optional<std::string>, Error> mark_unbound_if_offline(const std::filesystem::path& dir);
// "unbound" of that session becomes "offline" again.
std::expected<bool, Error> revert_unbound_to_offline(const std::filesystem::path& dir, std::string_view session_id);

// Map from endpoint id to subnet names, noting where a new endpoint is homed.
using Adoptions = std::map<std::string, std::vector<std::string>>;

// Creates a live agent's first record (status "unbound") unless a readable
// one exists: true when it created it. An existing but unreadable record is
// set aside (with a notice) before the fresh one replaces it.
std::expected<bool, Error> ensure_live_agent_record(const std::filesystem::path& dir, std::string_view id,
                                                    std::string_view adapter, std::string_view home_subnet,
                                                    std::optional<std::string_view> cwd, Adoptions& adoptions);

// ---- Status and liveness tests (read only, no lock) ----

struct InfoRead {
  enum class Kind { Document, Absent, Torn };
  Kind kind = Kind::Absent;
  json::Value document;  // for Document
  std::string text;      // for Document: the bytes it was read from
};
InfoRead read_info_value(const std::filesystem::path& dir);
// The typed record of a document already read (`parse_info_json` of its
// text), for a caller that needs the record and its status from one read.
std::optional<InfoJson> record_of(const InfoRead& read);

// "online" by `status`; without a status string, by the legacy `pid` (an
// existing process, or no numeric pid, counts as online). An absent document
// counts as online, a torn one as offline.
bool is_online(const std::filesystem::path& dir);
// The same test of a document already read.
bool is_online(const InfoRead& read);
std::optional<std::string> read_status_text(const std::filesystem::path& dir);
bool status_is_unbound(const std::filesystem::path& dir);
// The registry's liveness of a row: by the status of id's record under root
// ("online" or "unbound"), or without one by whether `pid` exists. An id that
// is not a valid endpoint id has no record.
bool endpoint_is_live(std::string_view id, std::uint32_t pid, const std::filesystem::path& root);
std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& dir);

inline constexpr std::uint8_t kVerdictAlive = 0;
inline constexpr std::uint8_t kVerdictGone = 1;
inline constexpr std::uint8_t kVerdictUnknown = 2;
struct PidVerdict {
  std::uint8_t verdict = kVerdictUnknown;
  std::uint64_t observed_start = 0;  // when the process was found
  bool operator==(const PidVerdict&) const = default;
};
PidVerdict pid_identity_verdict(bool pid_present, std::uint32_t pid, bool require_match, std::uint64_t expected_start);

// ---- Template definitions ----

Error absent_or_unreadable();

template <class F>
  requires std::invocable<F&, InfoJson&>
auto modify_info_locked(const std::filesystem::path& dir, F&& change)
    -> std::expected<std::invoke_result_t<F&, InfoJson&>, Error> {
  using R = std::invoke_result_t<F&, InfoJson&>;
  auto lock = lock_info(dir);
  if (!lock) return std::unexpected(lock.error());
  auto record = read_info_json(dir);
  if (!record) return std::unexpected(absent_or_unreadable());
  if constexpr (std::is_void_v<R>) {
    change(*record);
    return write_info_json(dir, *record);
  } else {
    R result = change(*record);
    if (auto w = write_info_json(dir, *record); !w) return std::unexpected(w.error());
    return result;
  }
}

}  // namespace kiv::info

template <>
struct kiv::rec::Enum<kiv::info::PidRole> {
  using T = kiv::info::PidRole;
  static constexpr std::array words = {std::pair{T::Relay, std::string_view{"relay"}},
                                       std::pair{T::Binder, std::string_view{"binder"}}};
};

template <>
struct kiv::rec::Record<kiv::info::PsycheHostError> {
  using T = kiv::info::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr auto fields =
      std::tuple{rec::field("reason", &T::reason), rec::field("ts", &T::ts), rec::field("attempts", &T::attempts),
                 rec::field("slots", &T::slots).or_default().skip_if_default()};
};

template <>
struct kiv::rec::Record<kiv::info::PsycheRoleAbsent> {
  using T = kiv::info::PsycheRoleAbsent;
  static constexpr std::string_view name = "PsycheRoleAbsent";
  static constexpr auto fields = std::tuple{rec::field("role", &T::role), rec::field("since", &T::since)};
};

template <>
struct kiv::rec::Record<kiv::info::InfoJson> {
  using T = kiv::info::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id),
      rec::field("started", &T::started),
      rec::field("pid", &T::pid),
      rec::field("session_id", &T::session_id),
      rec::field("state", &T::state),
      rec::field("parent_pid", &T::parent_pid),
      rec::field("cwd", &T::cwd),
      rec::field("status", &T::status),
      rec::field("last_active_ms", &T::last_active_ms),
      rec::field("driven_by", &T::driven_by),
      rec::field("controlled", &T::controlled).or_default(),
      rec::field("viewer_count", &T::viewer_count),
      rec::field("rest_state", &T::rest_state),
      rec::field("dormant_since_ms", &T::dormant_since_ms),
      rec::field("auto_suspend_after_ms", &T::auto_suspend_after_ms),
      rec::field("resources", &T::resources),
      rec::field("home_subnet", &T::home_subnet),
      rec::field("adapter", &T::adapter),
      rec::field("psyche_host_error", &T::psyche_host_error),
      rec::field("psyche_role_absent", &T::psyche_role_absent),
      rec::field("host_error", &T::host_error),
      rec::field("controllable", &T::controllable),
      rec::field("input_backpressure", &T::input_backpressure),
      rec::field("translation_fault", &T::translation_fault),
      rec::field("read_env", &T::read_env).or_default().skip_if_default(),
      rec::field("agent_id", &T::agent_id),
      rec::field("agent_type", &T::agent_type),
      rec::field("pid_started_at", &T::pid_started_at),
      rec::field("pid_role", &T::pid_role)};
  static constexpr rec::Policy policy{.array_form = false};
};

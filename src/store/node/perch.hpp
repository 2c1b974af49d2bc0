// The home directory's layout and the perch tree.
//
// Every path of node state is built here; no other module joins these names
// by hand. The home is resolved afresh on every call (platform/homedir.hpp).
// Free text becomes a path component only through `encode_segment` (service
// names) or `sanitize_segment` (session ids).
//
// Perches: every endpoint has a directory under the perch root "verodi". A
// companion (id ending "-psyche") and a worker (id ending "-w<digits>") live
// in their parent's perch under "nested". Every endpoint id is checked by the
// address rules (proto/addr.hpp) before a path is built from it, so an id
// from outside can never name a path outside the tree ("../x", "a/b" and
// absolute paths are refused): helpers that take an id return an error, or
// none, for an id that is not valid.
//
// The marker files of a perch carry an endpoint's state between processes;
// their helpers never fail: unreadable reads as absent, failed writes are
// dropped. Apart from the adapter web root and the markers, nothing here
// touches the file system. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace kiv::perch {

namespace fs = std::filesystem;

// A refused id or name (EINVAL, the message as the user sees it), or a file
// system failure of the adapter web root passed through.
using Error = platform::Error;

inline constexpr std::string_view kPerchRootName = "verodi";
inline constexpr std::string_view kNestedDir = "nested";

// ---- Home ----
fs::path home_dir();
fs::path root_dir();
fs::path default_home_dir();

// ---- Fixed paths under the home ----
fs::path identity_dir();
fs::path trust_dir();
fs::path perch_root_dir();
fs::path adapters_dir();
fs::path tracked_dir();
fs::path sessions_dir();
fs::path engine_room_cwd_path();
fs::path psyche_ops_dir();
fs::path trust_warnings_dir();
fs::path node_key_path();
fs::path epoch_path();
fs::path notifs_db_path();
fs::path roster_path();
fs::path subnet_path();
fs::path visibility_path();
fs::path inbound_path();
fs::path rotation_pending_path();
fs::path seals_path();
fs::path access_path();
fs::path grants_path();
fs::path knocks_path();
fs::path contacts_path();
fs::path recent_outbound_path();
fs::path engine_room_path();
fs::path engine_room_gate_path();
fs::path seal_ceremony_gate_path();
fs::path engine_room_empower_gate_path();
fs::path enrollments_path();

// ---- Peer address book ----
// identity/peer-addrs.json
fs::path peer_addrs_path();

// ---- Path components from free text ----
// ASCII letters, digits, '-' and '_' kept; every other byte "%XX" (upper-case
// hex); a result that is a reserved device name gets its first character
// encoded too.
std::string encode_segment(std::string_view text);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9, ignoring ASCII case.
bool is_reserved_device_name(std::string_view segment);
// '/', '\' and ':' replaced by '_'.
std::string sanitize_segment(std::string_view text);
// True when `name` is one path component: not empty, not "." or "..", no '/'
// and no NUL byte.
bool is_single_component(std::string_view name);

// ---- Paths with arguments ----
// home/sessions/<sanitised id>. An id that sanitises to nothing but dots (or
// to nothing) has each dot written as '_' ("_" for the empty id), so that it
// stays a directory of its own inside "sessions".
fs::path session_dir(std::string_view session_id);
fs::path empowerments_path(std::string_view session_id);
fs::path service_dir(std::string_view name);
fs::path service_dir_in(const fs::path& base, std::string_view name);
fs::path serve_registry_path_in(const fs::path& base);
// root/<id>/shells; root/<id>/shells/<shell>. The shell name must be a
// single component.
std::expected<fs::path, Error> shells_dir_in(const fs::path& root, std::string_view id);
std::expected<fs::path, Error> shell_dir(const fs::path& root, std::string_view id, std::string_view shell);

// ---- Adapter web root ----
// Whether an adapter name may be one path component: not empty, not "." or
// "..", no control or white-space character, no '/', '\' or ':'.
bool adapter_name_ok(std::string_view name);
// base/adapters/<adapter>/web after checking the adapter name (not empty,
// not "." or "..", no control or white-space character, no '/', '\' or ':').
std::expected<fs::path, Error> adapter_web_dir(const fs::path& base, std::string_view adapter);
// Creates the web root under `adapters` level by level, refusing a level that
// links anywhere else; returns the absolute, not canonicalised, path.
std::expected<fs::path, Error> adapter_web_root(const fs::path& adapters, std::string_view adapter);
// The canonical path of an existing web root under `home`; creates nothing.
std::expected<fs::path, Error> existing_adapter_web_root(const fs::path& home, std::string_view adapter);
// The canonical form of `actual` when it is a directory and equals
// `expected` component by component; otherwise the redirect error.
std::expected<fs::path, Error> check_web_root_confined(const fs::path& actual, const fs::path& expected);

// ---- Endpoint ids ----
enum class IdKind { Plain, Psyche, Worker };

IdKind classify_id(std::string_view id);
bool is_worker_id(std::string_view id);
bool is_nested_kind(IdKind kind);
std::optional<std::string> base_id(std::string_view id, IdKind kind);
// Success, or the address rules' refusal as an EINVAL error whose text is
// "invalid endpoint id: <reason>".
std::expected<void, Error> check_id(std::string_view id);

// ---- Perch placement ----
// root/<id> for a plain id; root/<parent>/nested/<id> for a nested one, the
// parent being `parent` when given, else the base id.
std::expected<fs::path, Error> perch_dir_in(const fs::path& root, std::string_view id,
                                            std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> perch_dir(std::string_view id, std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> info_json_path(std::string_view id,
                                              std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> spool_db_path(std::string_view id,
                                             std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> ready_marker_path(std::string_view id,
                                                 std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> idle_marker_path(std::string_view id,
                                                std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> echo_edge_path(std::string_view id,
                                              std::optional<std::string_view> parent = std::nullopt);
std::expected<fs::path, Error> more_done_path(std::string_view id,
                                              std::optional<std::string_view> parent = std::nullopt);
fs::path info_json_in(const fs::path& dir);
fs::path ready_marker_in(const fs::path& dir);

// ---- Listing and walking ----
// Names of the real directories (not links) in `dir` that hold a file
// "info.json", in listing order; names that are not UTF-8 are skipped.
std::vector<std::string> list_perch_ids(const fs::path& dir);
// Paths of every perch of the tree: top-level, and one level of nested.
std::vector<fs::path> walk_perches(const fs::path& root);
// The nested children of root/<id>, each with true when only its custody
// record ("psyche-custody.json") is there; sorted.
std::vector<std::pair<fs::path, bool>> nested_with_custody(const fs::path& root, std::string_view id);

// ---- Markers and activity (all take the perch directory) ----
bool has_idle_marker(const fs::path& dir);
std::string_view activity_word(const fs::path& dir);
// Writes ".activity": "idle <ms>" or "busy <ms>".
void write_activity(const fs::path& dir, bool idle, std::uint64_t since_ms);
struct Activity {
  bool idle = false;
  std::optional<std::uint64_t> since;
  bool operator==(const Activity&) const = default;
};
// `since` only when the file's word agrees with the ".idle" marker.
Activity read_activity(const fs::path& dir);
// Stores a boundary echo unless one is pending; a pending echo is never
// overwritten, even by a writer racing this one.
void write_boundary_echo(const fs::path& dir, std::string_view text);
// The pending echo, trimmed, removing it; none when absent or blank.
std::optional<std::string> take_boundary_echo(const fs::path& dir);
std::optional<std::string> read_boundary_echo(std::string_view id,
                                              std::optional<std::string_view> parent = std::nullopt);

}  // namespace kiv::perch

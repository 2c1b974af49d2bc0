// Adapter manifests: parsing, validation, the role-template checks, the
// schema with its undeclared-key report, and the small operations on the
// model that the rest of kiv calls (model.hpp holds the records).
//
// `parse_manifest` is the one way from text to a record: read the TOML, then
// `validate_manifest`. The registry's profile overlay takes the other road:
// `write_manifest`, replace leaves, `read_manifest`, `validate_manifest`.
// Only registration runs `check_role_templates` and `undeclared_manifest_keys`.
// Every failure is a `ManifestError` whose `text()` is the user's message.
//
// Stateless; any thread. `check_role_templates` writes notices through the
// notice emitter; nothing else writes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml_source.hpp"
#include "runtime/manifest/model.hpp"

namespace kiv::manifest {

struct ManifestError {
  enum class Kind : uint8_t {
    Parse,           // the TOML reader refused the text or tree (`reader`)
    Invalid,         // a validation or template rule failed (`detail`: its message)
    MissingProfile,  // a shipped profile of that name is missing (`detail`: the name)
  };
  Kind kind = Kind::Invalid;
  std::string detail;
  toml_source::Error reader;

  static ManifestError parse(toml_source::Error e) { return {Kind::Parse, {}, std::move(e)}; }
  static ManifestError invalid(std::string message) { return {Kind::Invalid, std::move(message), {}}; }
  static ManifestError missing_profile(std::string name) { return {Kind::MissingProfile, std::move(name), {}}; }

  // "manifest parse error: <reader text>", "manifest invalid: <message>",
  // "unknown adapter profile '<name>'".
  std::string text() const;
};

// Reads `text` as TOML into a Manifest (Parse on failure), then validates it.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);
// Reads a value tree (a profile-merged manifest) into a Manifest; no validation.
std::expected<Manifest, ManifestError> read_manifest(const toml_source::Value& tree);
// The record as a value tree: `adapter` always; empty maps and lists, an empty
// session and absent sections left out; inside each section as its Part says.
toml_source::Value write_manifest(const Manifest& manifest);

// The cross-key rules, in their fixed order; the first failure is the only one
// reported. Reads nothing but the record.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

// Every session-role template placeholder closed and fillable for its role,
// every declared key fillable, no role stripping a variable that [env] reads,
// every [env] value's placeholders closed and in the common catalogue. A
// retired role never fails: its faults become MANIFEST_DEAD_KEY notices.
std::expected<void, ManifestError> check_role_templates(const Manifest& manifest);

// Roles that are never spawned; their template faults are only warned about.
inline constexpr std::array<std::string_view, 1> RETIRED_ROLES = {"psyche_init"};

// The manifest's JSON Schema (draft 2020-12), rooted at Manifest.
const nlohmann::ordered_json& manifest_schema();
// The keys of a manifest text that the schema does not declare, as TOML
// header paths ("[session.fork]", "[session.self].model", "bogus"),
// depth-first in ascending key order. Text that is no TOML gives none.
std::vector<std::string> undeclared_manifest_keys(std::string_view text);

// The plain schema objects a schema node stands for ($ref followed from the
// schema's root; anyOf, oneOf and allOf flattened in that order).
std::vector<const nlohmann::ordered_json*> resolve_schema_nodes(const nlohmann::ordered_json& root,
                                                                const nlohmann::ordered_json& node);

// One declared role of a Session.
struct RoleRef {
  std::string_view name;
  const SessionRole* role;
};
// The declared roles in the fixed order self, resume, psyche_init,
// psyche_resume, echo_commune, signoff, notif. Borrows from `session`.
std::vector<RoleRef> session_roles(const Session& session);

inline constexpr uint64_t DEFAULT_INVOCATION_BUDGET_SECS = 90;
inline constexpr uint64_t MAX_INVOCATION_BUDGET_SECS = 300;
// The role's `invocation_budget_secs`, else the default, never above the maximum.
std::chrono::seconds invocation_budget(const SessionRole* role);

// The first keyword of `hint` that matches `text`, as written: a
// case-insensitive (full Unicode) substring, or with `regex` an unanchored,
// case-sensitive pattern; a pattern that does not compile never matches.
std::optional<std::string> hint_keyword_match(const Hint& hint, std::string_view text);

// The input methods of a session's state for the hook poll: the `idle` or
// `activity` list of `inject` (none without [inject]); an empty list means
// `hook` alone.
std::vector<InjectMethod> inject_methods(const Inject* inject, bool idle);

// The compatibility gate: whether `running` is at least `min`, both dotted
// versions compared piece by piece as unsigned numbers (a piece that is no
// number, or a missing one, counts as 0).
bool core_version_satisfies(std::string_view min, std::string_view running);
// The basename of the picker's launcher shortcut: `shortcut_basename` when
// present and not blank (as written), else "kiv".
std::string shortcut_basename(const Adapter& adapter);
// An executable name lower-cased and cut before its first ".".
std::string normalized_binary_name(std::string_view name);
// Whether a harness adapter hosts agents inside the executable `name` (its
// `host_binaries` compared in the normal form); never for a shell adapter.
bool hosts_binary(const Adapter& adapter, std::string_view name);

// "Reject" / "Approve"; "None" / "Remembered" / "Always".
std::string_view display_name(OverCap value);
std::string_view display_name(ShellApproval value);

}  // namespace kiv::manifest

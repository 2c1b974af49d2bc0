// The adapter registry: the node's store of the adapters it knows, one
// directory per adapter under the registry root R (callers pass
// perch::adapters_dir(); nothing here looks the home up):
//
//   R/<name>/record.toml              the AdapterRecord (record.hpp)
//   R/<name>/manifest.toml            copy mode: the source manifest, byte for byte
//   R/<name>/strings/                 copy mode: a copy of the source's strings tree
//   R/<name>/profiles/<profile>.toml  local profile overlays (localprofile.hpp)
//   R/<name>/web/                     the adapter's core-owned web root
//   R/active-profiles.toml            harness pointers (resolve.hpp)
//
// In pointer mode the manifest and strings are read in place from the
// record's source_dir. Registration is manifest-first: everything is read and
// checked before anything is written, so a refused registration leaves the
// store untouched; the record is written last. Deregistration only marks the
// record inactive. Listing, loading and selection read the store afresh on
// every call (nothing is cached); a selector `adapter[:profile]` applies a
// shipped profile, else a local one (profile.hpp).
//
// Names from outside are checked before they become path segments: an
// adapter name must be a single safe segment (else NotRegistered, or "io:
// adapter name must be a single safe path segment" at registration), a
// profile name must pass `check_profile_name`. The path helpers below are
// pure joins and assume checked names.
//
// Plain synchronous code with no lock: each file is replaced atomically, one
// at a time. Notices ("manifest: unknown key ...", "MANIFEST_DEPRECATION:...",
// "ADAPTER_SKIP:...") go through the notice emitter and never change an
// outcome. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml_source.hpp"
#include "platform/error.hpp"
#include "runtime/adapter/record.hpp"
#include "runtime/manifest/manifest.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecordFile = "record.toml";
inline constexpr std::string_view kManifestFile = "manifest.toml";
inline constexpr std::string_view kStringsDir = "strings";
inline constexpr std::string_view kProfilesDir = "profiles";
inline constexpr std::string_view kProfileSuffix = ".toml";
// The core version registration checks an adapter's minimum against.
inline constexpr std::string_view kOwnCoreVersion = KIV_VERSION;

// An adapter's record with its manifest (base, or with a profile applied).
struct RegisteredAdapter {
  AdapterRecord record;
  manifest::Manifest manifest;
};

// The one error of the registry; `text()` is the user's message.
struct RegistryError {
  enum class Kind : uint8_t {
    Io,                      // io
    Manifest,                // manifest
    NotRegistered,           // subject: adapter name
    CorruptRecord,           // subject: text
    InvalidProfileName,      // subject: profile name
    ShadowsShipped,          // subject: profile name
    LocalProfileNotFound,    // subject: profile name
    ShippedProfile,          // subject: profile name
    InvalidStringsPointer,   // subject: text
    PointerManifestMissing,  // subject: adapter name, detail: source_dir
    CoreTooOld,              // subject: adapter name, detail: running, required
  };
  Kind kind = Kind::Io;
  platform::Error io;
  manifest::ManifestError manifest;
  std::string subject;
  std::string detail;
  std::string required;

  static RegistryError from_io(platform::Error e) { return {.kind = Kind::Io, .io = std::move(e)}; }
  static RegistryError from_manifest(manifest::ManifestError e) {
    return {.kind = Kind::Manifest, .manifest = std::move(e)};
  }
  static RegistryError of(Kind kind, std::string subject) { return {.kind = kind, .subject = std::move(subject)}; }
  static RegistryError pointer_manifest_missing(std::string name, std::string source_dir) {
    return {.kind = Kind::PointerManifestMissing, .subject = std::move(name), .detail = std::move(source_dir)};
  }
  static RegistryError core_too_old(std::string name, std::string running, std::string required) {
    return {.kind = Kind::CoreTooOld, .subject = std::move(name), .detail = std::move(running),
            .required = std::move(required)};
  }

  std::string text() const;
};

template <class T>
using Result = std::expected<T, RegistryError>;

// ---- Names and paths ----

// Not empty, not "." or "..", no '/', '\', ':', white space or control character.
bool is_safe_adapter_name(std::string_view name);
// Refuses (InvalidProfileName) a name that is empty, "." or "..", or holds
// ':', '/', '\' or a white-space character.
Result<void> check_profile_name(std::string_view profile);

fs::path record_path(const fs::path& root, std::string_view name);
fs::path profiles_dir(const fs::path& root, std::string_view name);
fs::path local_profile_path(const fs::path& root, std::string_view name, std::string_view profile);
// R/<name>/manifest.toml: the copy-mode manifest.
fs::path registry_manifest_path(const fs::path& root, std::string_view name);
// `p`/manifest.toml when `p` is an existing directory, else `p` itself.
fs::path source_manifest_path(const fs::path& p);
// source_dir in pointer mode, R/<name> in copy mode.
fs::path adapter_tree_dir(const fs::path& root, const AdapterRecord& record);
// <tree>/strings.
fs::path strings_dir(const fs::path& root, const AdapterRecord& record);

// ---- Files of the store ----

// NotRegistered (no record, or an unsafe name), Io, or CorruptRecord carrying
// the name alone.
Result<AdapterRecord> read_record(const fs::path& root, std::string_view name);
// Replaces R/<record.name>/record.toml; the directory must exist.
Result<void> write_record(const fs::path& root, const AdapterRecord& record);
// The adapter's own manifest, parsed and validated. A pointer-mode tree that
// is gone is PointerManifestMissing.
Result<manifest::Manifest> load_base_manifest(const fs::path& root, const AdapterRecord& record);
// The parsed document (a table) of a local profile file: InvalidProfileName,
// LocalProfileNotFound, Io, or CorruptRecord "profiles/<profile>".
Result<toml_source::Value> read_local_profile(const fs::path& root, std::string_view adapter,
                                              std::string_view profile);

// ---- [strings] file pointers ----

// Walks `strings` depth-first in key order and tests every file pointer
// against `dir`; the first failure is InvalidStringsPointer with its text.
Result<void> check_string_pointers(const toml_source::Table& strings, const fs::path& dir);
// `base` joined with a relative pointer, or the refusal text. '/' and '\'
// both separate components; empty, rooted, drive-prefixed ("C:") and ".."
// pointers are refused.
std::expected<fs::path, std::string> resolve_string_pointer(const fs::path& base, std::string_view pointer);

// Copies the tree `src` into `dst` (created with its parents), replacing
// files of the same name and keeping others. The first error ends it; what
// was copied stays.
std::expected<void, platform::Error> copy_dir_recursive(const fs::path& src, const fs::path& dst);

// Whether dotted version `running` is at least `required` (components compared
// as numbers, a component that is no number or is missing counting as 0).
bool version_at_least(std::string_view running, std::string_view required);

// ---- Registration ----

// Registers the adapter whose manifest is `source` (a directory holding
// manifest.toml, or the file itself), by copy or by pointer after its
// [update] avenue, and returns the new record with the base manifest.
// `registered_at_ms` is the caller's clock; `running_core` is the version the
// adapter's minimum is checked against. Re-registration overwrites in place.
Result<RegisteredAdapter> register_adapter(const fs::path& root, const fs::path& source, uint64_t registered_at_ms,
                                           std::string_view running_core);
Result<RegisteredAdapter> register_adapter_own_core(const fs::path& root, const fs::path& source,
                                                    uint64_t registered_at_ms);
// Marks the adapter inactive (files are kept) and returns its [update]
// uninstall template, if any. A manifest that no longer loads is returned as
// the error after the record was already written inactive.
Result<std::optional<std::string>> deregister_adapter(const fs::path& root, std::string_view name);

// ---- Listing, loading and selection ----

// Every readable record under the root, sorted by name (bytes); never fails.
std::vector<AdapterRecord> list_adapter_records(const fs::path& root);
// The active adapters whose base manifest loads, in name order; each one that
// does not load is left out with an "ADAPTER_SKIP:<name> — <error>" notice.
std::vector<RegisteredAdapter> list_registered_adapters(const fs::path& root);
// The active adapter named by `selector`, with its profile applied.
Result<RegisteredAdapter> load_registered_manifest(const fs::path& root, std::string_view selector);
// `base` with `profile` applied: none leaves it unchanged; a shipped profile
// wins over a local profile file of the same name.
Result<manifest::Manifest> apply_selected_profile(const manifest::Manifest& base, const fs::path& root,
                                                  std::string_view adapter, std::optional<std::string_view> profile);
// The manifest of the first entry of `list` whose name is the selector's
// adapter part, with the selector's profile applied.
Result<manifest::Manifest> select_registered_adapter(const std::vector<RegisteredAdapter>& list, const fs::path& root,
                                                     std::string_view selector);
// The selector's profile applied to a manifest the caller read; the adapter
// part only says where local profiles are looked up.
Result<manifest::Manifest> apply_selector_to_manifest(const manifest::Manifest& manifest, const fs::path& root,
                                                      std::string_view selector);

}  // namespace kiv::registry

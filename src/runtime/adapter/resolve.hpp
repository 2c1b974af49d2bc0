// Active adapter resolution: which adapter (and profile) owns a harness
// session, found from the harness program itself.
//
// A harness binary is compared by its normalised name (lower-cased, cut
// before its first '.'). The registered harness adapters that list it in
// their base manifest's `host_binaries` are the candidates. The node-wide
// pointer file R/active-profiles.toml (one `binary = "adapter[:profile]"`
// line per pointer, keys sorted) says which selector a binary uses when the
// user chose one; a pointer that no longer loads, is not a harness or no
// longer lists the binary is stale: one "ACTIVE_PROFILE_STALE: ..." notice,
// and the freshest candidate (latest registration, then name) is taken.
//
// On Linux a script-based harness runs inside an interpreter (the process
// image is python3, node, sh ...). When no adapter hosts the image's name,
// resolution from a process falls back to its command line: first argv[0]
// (a program may rename itself there), then the first argument after it that
// is not an option (the script). The image's name is tried first, and errors
// name it.
//
// Resolution never writes the pointer file; set, clear and prune replace it
// whole (atomically, no lock: concurrent changes end with the last writer's
// map). A pointer file that does not parse reads as empty; before a set
// replaces it, it is moved aside with one notice so nothing is lost.
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/proc.hpp"
#include "runtime/adapter/registry.hpp"

namespace kiv::resolve {

namespace fs = std::filesystem;

inline constexpr std::string_view kActiveProfilesFile = "active-profiles.toml";

// Normalised binary name -> selector as it was set.
using PointerMap = std::map<std::string, std::string>;

struct ResolveError {
  enum class Kind : uint8_t {
    UnknownBinary,  // subject: the parent pid
    NotHosted,      // subject: the binary's file name as found
  };
  Kind kind = Kind::NotHosted;
  std::string subject;
  std::string text() const;
};

struct ActiveProfileError {
  enum class Kind : uint8_t {
    Registry,        // registry
    NoHostBinaries,  // adapter: the selector's adapter part
  };
  Kind kind = Kind::Registry;
  registry::RegistryError registry;
  std::string adapter;
  std::string text() const;
};

fs::path active_profiles_path(const fs::path& root);
// The pointer map; empty when the file is missing, unreadable, not TOML or
// holds a value that is not a string. Never fails, never warns.
PointerMap load_active_profiles(const fs::path& root);
// Replaces the file with one `key = "value"` line per entry, in key order.
std::expected<void, platform::Error> save_active_profiles(const fs::path& root, const PointerMap& map);

// Points every host binary of the selector's (profile-resolved) adapter at
// the selector, replacing earlier pointers of those binaries. Returns the
// normalised keys in `host_binaries` order (a key listed twice is returned
// twice).
std::expected<std::vector<std::string>, ActiveProfileError> set_active_profile(const fs::path& root,
                                                                               std::string_view selector);
// Removes the pointers keyed by `name` normalised and those whose selector
// names the adapter `name`; returns the removed keys in key order. A failed
// save is not reported.
std::vector<std::string> clear_active_profile(const fs::path& root, std::string_view name);
// Removes the pointers whose selector names the adapter `adapter`.
std::vector<std::string> prune_active_profiles(const fs::path& root, std::string_view adapter);

// The selector for the harness process `pid` (see above for interpreters).
std::expected<std::string, ResolveError> resolve_for_parent_pid(const fs::path& root, proc::Pid pid);
// The selector for the harness binary file name `binary`.
std::expected<std::string, ResolveError> resolve_active_adapter(const fs::path& root, std::string_view binary);

// Whether `selector` loads, is a harness adapter and hosts `normalized`.
bool pointer_still_resolves(const fs::path& root, std::string_view selector, std::string_view normalized);

std::string normalize_binary_name(std::string_view name);

}  // namespace kiv::resolve

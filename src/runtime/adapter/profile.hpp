// Adapter profiles: named partial manifests laid over an adapter's manifest.
//
// A selector `adapter[:profile]` names an adapter configuration. A profile is
// an overlay, a TOML tree shaped like a manifest holding only what it changes;
// shipped profiles are the manifest's `[profiles.<name>]` tables, local ones
// are files of the registry (registry.hpp, localprofile.hpp). Applying one
// writes the base manifest as a tree, merges the overlay over it, reads the
// result back, validates it and holds it to the consent floors: a profile may
// make an approval setting of `[shell]` stricter, never laxer.
//
// Also here: the dotted key paths and the file-pointer test used on `[strings]`
// tables.
//
// Pure functions over values; nothing is cached; any thread. The base manifest
// and the overlay are never changed; a failure leaves nothing behind.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/toml_source.hpp"
#include "runtime/manifest/manifest.hpp"

namespace kiv::profile {

// A selector split at its first ':'. Both parts view the selector text.
struct Selector {
  std::string_view adapter;
  std::optional<std::string_view> profile;  // none: no ':'; may be empty or hold ':'
};

Selector split_selector(std::string_view selector);
// Whether the selector's adapter part is exactly `name` (byte for byte).
bool selector_names_adapter(std::string_view selector, std::string_view name);

// Applies the manifest's shipped profile `name`; "unknown adapter profile
// '<name>'" when the manifest ships none of that name.
std::expected<manifest::Manifest, manifest::ManifestError> apply_shipped_profile(const manifest::Manifest& base,
                                                                                 std::string_view name);

// Lays `overlay` over `base`: merge, read back (a reader failure is a Parse
// error), empty `profiles`, validate, then check the consent floors. The
// result is a complete manifest carrying no profiles.
std::expected<manifest::Manifest, manifest::ManifestError> apply_profile(const manifest::Manifest& base,
                                                                         const toml_source::Value& overlay);

// Two tables merge key by key, recursively; otherwise the overlay's value wins
// whole (arrays are replaced, never concatenated). No key is ever removed.
toml_source::Value merge_profile_overlay(const toml_source::Value& base, const toml_source::Value& overlay);

// Refuses a merged manifest that is laxer than its base in `[shell]`
// `require_approval` (none < remembered < always), then `over_cap`
// (approve < reject), then the `require_approval` of each capability that
// both declare, in op order. Passes when either has no `[shell]`.
std::expected<void, manifest::ManifestError> check_consent_floors(const manifest::Manifest& base,
                                                                  const manifest::Manifest& merged);

// Stores `value` at the dotted `path` in `table`, creating missing
// intermediate tables and replacing whatever the last segment held. Segments
// are literal (no quoting). On failure `table` is unchanged.
std::expected<void, manifest::ManifestError> set_by_key_path(toml_source::Table& table, std::string_view path,
                                                             toml_source::Value value);

// The value at the dotted `path` in `table`, or nullptr when a segment is
// missing or crosses a non-table. The result borrows from `table`.
const toml_source::Value* get_by_key_path(const toml_source::Table& table, std::string_view path);

// The file text of a `[strings]` file pointer: a table with exactly one key,
// "file", holding a string. Anything else gives none.
std::optional<std::string> string_file_pointer(const toml_source::Value& value);

}  // namespace kiv::profile

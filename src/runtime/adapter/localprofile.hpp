// Local profiles: node-owned overlays kept beside a registered adapter, one
// file R/<adapter>/profiles/<profile>.toml each (layout in registry.hpp).
//
// A profile is stored only after it has been applied once to the adapter's
// current base manifest (merge, validation, tighten-only consent floors,
// profile.hpp), so a refused write leaves the old file as it was. A name that
// the manifest ships is the adapter's and cannot be written, edited or
// removed here. The file holds the user's text as given, except after
// `set_local_string`, which rewrites the whole document (comments are lost).
//
// No lock: files are replaced atomically, and of two concurrent writers of
// one profile the last one wins. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/adapter/registry.hpp"

namespace kiv::registry {

// The names of the *.toml entries of the adapter's profiles directory, in
// byte order; empty when it cannot be listed. Names are not checked.
std::vector<std::string> list_local_profiles(const fs::path& root, std::string_view adapter);

// Creates or replaces a local profile from its whole TOML text.
Result<void> write_local_profile(const fs::path& root, std::string_view adapter, std::string_view profile,
                                 std::string_view text);

// Deletes a local profile; LocalProfileNotFound when there is none.
Result<void> remove_local_profile(const fs::path& root, std::string_view adapter, std::string_view profile);

// Stores the string `value` at the dotted `key` of an existing local
// profile's [strings] table (missing tables on the way are created), then
// writes the profile back through `write_local_profile` with all its checks.
Result<void> set_local_string(const fs::path& root, std::string_view adapter, std::string_view profile,
                              std::string_view key, std::string_view value);

}  // namespace kiv::registry

// Adapter strings: values of a manifest's [strings] tree, read by dotted key
// after the selected profile has overlaid it.
//
// A value that is a file pointer ({ file = "<relative path>" }) stands for
// the whole content of that file: under the adapter's strings directory, or
// under its local profiles directory when the pointer comes from the selected
// local profile itself. The adapter-wide placeholders {adapter_dir} (the
// recorded source directory) and {adapter_name} are filled in every string;
// every other placeholder stays as written. The core never runs a string.
//
// A file that cannot be read is not an error: the value is none, with one
// "STRINGS_FILE_SKIP:" notice. Reads only; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/toml_source.hpp"
#include "runtime/adapter/registry.hpp"

namespace kiv::registry {

// The value at `key` of the [strings] table of the adapter named by
// `selector` (loaded with its profile applied), file pointers read and
// placeholders filled. None when the key is absent or its file unreadable;
// an error only when the adapter does not load.
Result<std::optional<toml_source::Value>> get_string(const fs::path& root, std::string_view selector,
                                                     std::string_view key);

// Whether the local profile's own [strings] holds a file pointer at `key`;
// false on any failure to read it.
bool local_profile_points_file(const fs::path& root, std::string_view adapter, std::string_view profile,
                               std::string_view key);

// The UTF-8 content of the file `pointer` names under `base`, or none with a
// "STRINGS_FILE_SKIP:" notice (pointer refused, file unreadable).
std::optional<std::string> read_string_file(const fs::path& base, std::string_view pointer);

// `value` with {adapter_dir} and {adapter_name} (and {node} when given)
// filled in every string inside it; keys and non-string leaves unchanged.
toml_source::Value substitute_string_keys(const toml_source::Value& value, const AdapterRecord& record,
                                          const std::optional<std::string>& node);

}  // namespace kiv::registry

#include "runtime/adapter/strings.hpp"

#include "proto/emit.hpp"
#include "runtime/adapter/profile.hpp"
#include "runtime/adapter/template.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::registry {

namespace {

using toml_source::Table;
using toml_source::Value;

// Why a string file could not be read, in a few words.
std::string read_failure(const docfile::TextError& e) {
  if (e.fail == docfile::TextFail::NotUtf8) return "stream did not contain valid UTF-8";
  return e.os.reason;
}

// Whether a pointer found at `key` comes from the selected local profile and
// so is relative to the local profiles directory. A profile the manifest
// ships wins over a local file of the same name, whose pointers are then not
// the ones in force.
bool from_local_profile(const fs::path& root, const profile::Selector& selector, const AdapterRecord& record,
                        std::string_view key) {
  if (!selector.profile || !local_profile_points_file(root, selector.adapter, *selector.profile, key)) return false;
  auto base = load_base_manifest(root, record);
  return base && !base->profiles.contains(std::string(*selector.profile));
}

}  // namespace

Result<std::optional<Value>> get_string(const fs::path& root, std::string_view selector, std::string_view key) {
  auto loaded = load_registered_manifest(root, selector);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Value* found = profile::get_by_key_path(loaded->manifest.strings, key);
  if (!found) return std::nullopt;
  Value value = *found;
  if (auto pointer = profile::string_file_pointer(value)) {
    const profile::Selector parts = profile::split_selector(selector);
    const fs::path base = from_local_profile(root, parts, loaded->record, key) ? profiles_dir(root, parts.adapter)
                                                                              : strings_dir(root, loaded->record);
    auto text = read_string_file(base, *pointer);
    if (!text) return std::nullopt;
    value = Value(Value::Data(std::move(*text)));
  }
  return substitute_string_keys(value, loaded->record, std::nullopt);
}

bool local_profile_points_file(const fs::path& root, std::string_view adapter, std::string_view profile,
                               std::string_view key) {
  auto document = read_local_profile(root, adapter, profile);
  if (!document) return false;
  const Table* table = document->get<Table>();
  const Value* strings = table ? profile::get_by_key_path(*table, "strings") : nullptr;
  const Table* strings_table = strings ? strings->get<Table>() : nullptr;
  const Value* found = strings_table ? profile::get_by_key_path(*strings_table, key) : nullptr;
  return found && profile::string_file_pointer(*found);
}

std::optional<std::string> read_string_file(const fs::path& base, std::string_view pointer) {
  auto path = resolve_string_pointer(base, pointer);
  if (!path) {
    emit::emit_line("STRINGS_FILE_SKIP: " + path.error());
    return std::nullopt;
  }
  auto text = docfile::read_text(*path);
  if (!text) {
    emit::emit_line("STRINGS_FILE_SKIP: cannot read string file " + path->string() + " (" + read_failure(text.error()) +
                    ")");
    return std::nullopt;
  }
  return std::move(*text);
}

Value substitute_string_keys(const Value& value, const AdapterRecord& record, const std::optional<std::string>& node) {
  if (const std::string* s = value.get<std::string>()) {
    return Value(Value::Data(runtime::fill_adapter_placeholders(*s, record.source_dir, record.name, node)));
  }
  Value out = value;
  if (auto* array = out.get<toml_source::Array>()) {
    for (Value& element : *array) element = substitute_string_keys(element, record, node);
  } else if (auto* table = out.get<Table>()) {
    for (auto& [key, element] : *table) element = substitute_string_keys(element, record, node);
  }
  return out;
}

}  // namespace kiv::registry

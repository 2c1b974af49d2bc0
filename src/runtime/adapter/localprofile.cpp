#include "runtime/adapter/localprofile.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "runtime/adapter/profile.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::registry {

namespace {

using Kind = RegistryError::Kind;

std::unexpected<RegistryError> fail(RegistryError e) { return std::unexpected(std::move(e)); }

// The steps every profile change starts with: the profile name rule, then the
// adapter's record and its current base manifest. The record's `active` flag
// is not looked at: a deregistered adapter keeps its profiles editable.
Result<manifest::Manifest> editable_base(const fs::path& root, std::string_view adapter, std::string_view profile) {
  if (auto ok = check_profile_name(profile); !ok) return fail(ok.error());
  auto record = read_record(root, adapter);
  if (!record) return fail(record.error());
  return load_base_manifest(root, *record);
}

bool ships(const manifest::Manifest& base, std::string_view profile) {
  return base.profiles.contains(std::string(profile));
}

}  // namespace

std::vector<std::string> list_local_profiles(const fs::path& root, std::string_view adapter) {
  std::vector<std::string> names;
  if (!is_safe_adapter_name(adapter)) return names;
  std::error_code ec;
  fs::directory_iterator it(profiles_dir(root, adapter), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = docfile::name_text(it->path());
    if (!name.ends_with(kProfileSuffix)) continue;
    name.resize(name.size() - kProfileSuffix.size());
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> write_local_profile(const fs::path& root, std::string_view adapter, std::string_view profile,
                                 std::string_view text) {
  auto base = editable_base(root, adapter, profile);
  if (!base) return fail(base.error());
  if (ships(*base, profile)) return fail(RegistryError::of(Kind::ShadowsShipped, std::string(profile)));
  auto document = toml_source::parse(text);
  if (!document) return fail(RegistryError::from_manifest(manifest::ManifestError::parse(document.error())));
  // A trial application: only a profile that applies to today's manifest is stored.
  auto applied = profile::apply_profile(*base, toml_source::Value(toml_source::Value::Data(std::move(*document))));
  if (!applied) return fail(RegistryError::from_manifest(applied.error()));
  if (auto r = homedir::create_dirs(profiles_dir(root, adapter)); !r) return fail(RegistryError::from_io(r.error()));
  if (auto r = atomic::write_atomic(local_profile_path(root, adapter, profile), text); !r) {
    return fail(RegistryError::from_io(r.error()));
  }
  return {};
}

Result<void> remove_local_profile(const fs::path& root, std::string_view adapter, std::string_view profile) {
  auto base = editable_base(root, adapter, profile);
  if (!base) return fail(base.error());
  if (ships(*base, profile)) return fail(RegistryError::of(Kind::ShippedProfile, std::string(profile)));
  const fs::path path = local_profile_path(root, adapter, profile);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return fail(RegistryError::of(Kind::LocalProfileNotFound, std::string(profile)));
  }
  if (auto r = fileio::remove_file(path); !r) return fail(RegistryError::from_io(r.error()));
  return {};
}

Result<void> set_local_string(const fs::path& root, std::string_view adapter, std::string_view profile,
                              std::string_view key, std::string_view value) {
  auto base = editable_base(root, adapter, profile);
  if (!base) return fail(base.error());
  if (ships(*base, profile)) return fail(RegistryError::of(Kind::ShippedProfile, std::string(profile)));
  auto document = read_local_profile(root, adapter, profile);
  if (!document) return fail(document.error());
  const std::string what = "profiles/" + std::string(profile);
  toml_source::Table* table = document->get<toml_source::Table>();
  if (!table) return fail(RegistryError::of(Kind::CorruptRecord, what));
  toml_source::Table* strings = table->try_emplace("strings").first->second.get<toml_source::Table>();
  if (!strings) return fail(RegistryError::of(Kind::CorruptRecord, what + ": [strings] not a table"));
  if (auto r = profile::set_by_key_path(*strings, key, toml_source::Value(toml_source::Value::Data(std::string(value))));
      !r) {
    return fail(RegistryError::from_manifest(r.error()));
  }
  return write_local_profile(root, adapter, profile, toml_source::to_text(*table));
}

}  // namespace kiv::registry

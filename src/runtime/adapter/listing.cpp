// The registry read side: listing records and adapters, loading an adapter by
// selector, and selecting one from a list loaded earlier.
#include <algorithm>

#include "proto/emit.hpp"
#include "runtime/adapter/profile.hpp"
#include "runtime/adapter/registry.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::registry {

namespace {

std::unexpected<RegistryError> not_registered(std::string_view adapter) {
  return std::unexpected(RegistryError::of(RegistryError::Kind::NotRegistered, std::string(adapter)));
}

}  // namespace

std::vector<AdapterRecord> list_adapter_records(const fs::path& root) {
  std::vector<AdapterRecord> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Anything that is not a readable adapter directory is left out silently.
    if (auto record = read_record(root, docfile::name_text(it->path()))) out.push_back(std::move(*record));
  }
  std::ranges::stable_sort(out, {}, &AdapterRecord::name);
  return out;
}

std::vector<RegisteredAdapter> list_registered_adapters(const fs::path& root) {
  std::vector<RegisteredAdapter> out;
  for (AdapterRecord& record : list_adapter_records(root)) {
    if (!record.active) continue;
    auto base = load_base_manifest(root, record);
    if (!base) {
      emit::emit_line("ADAPTER_SKIP:" + record.name + " — " + base.error().text());
      continue;
    }
    out.push_back({std::move(record), std::move(*base)});
  }
  return out;
}

Result<RegisteredAdapter> load_registered_manifest(const fs::path& root, std::string_view selector) {
  const profile::Selector sel = profile::split_selector(selector);
  auto record = read_record(root, sel.adapter);
  if (!record) return std::unexpected(record.error());
  if (!record->active) return not_registered(sel.adapter);
  auto base = load_base_manifest(root, *record);
  if (!base) return std::unexpected(base.error());
  auto resolved = apply_selected_profile(*base, root, sel.adapter, sel.profile);
  if (!resolved) return std::unexpected(resolved.error());
  return RegisteredAdapter{std::move(*record), std::move(*resolved)};
}

Result<manifest::Manifest> apply_selected_profile(const manifest::Manifest& base, const fs::path& root,
                                                  std::string_view adapter, std::optional<std::string_view> profile) {
  if (!profile) return base;
  std::expected<manifest::Manifest, manifest::ManifestError> applied;
  // A shipped profile wins; a local file of the same name is not even read.
  if (base.profiles.contains(std::string(*profile))) {
    applied = profile::apply_shipped_profile(base, *profile);
  } else {
    auto overlay = read_local_profile(root, adapter, *profile);
    if (!overlay) return std::unexpected(overlay.error());
    applied = profile::apply_profile(base, *overlay);
  }
  if (!applied) return std::unexpected(RegistryError::from_manifest(std::move(applied.error())));
  return std::move(*applied);
}

Result<manifest::Manifest> select_registered_adapter(const std::vector<RegisteredAdapter>& list, const fs::path& root,
                                                     std::string_view selector) {
  const profile::Selector sel = profile::split_selector(selector);
  auto it = std::ranges::find_if(list, [&](const RegisteredAdapter& a) { return a.record.name == sel.adapter; });
  if (it == list.end()) return not_registered(sel.adapter);
  return apply_selected_profile(it->manifest, root, sel.adapter, sel.profile);
}

Result<manifest::Manifest> apply_selector_to_manifest(const manifest::Manifest& manifest, const fs::path& root,
                                                      std::string_view selector) {
  const profile::Selector sel = profile::split_selector(selector);
  return apply_selected_profile(manifest, root, sel.adapter, sel.profile);
}

}  // namespace kiv::registry

#include "runtime/adapter/resolve.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "proto/emit.hpp"
#include "runtime/adapter/profile.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::resolve {

namespace {

using registry::RegisteredAdapter;

// The pointer file as read, and why it could not be used when it exists but
// does not hold a map of strings.
struct PointerFile {
  PointerMap map;
  std::optional<std::string> unusable;
};

PointerFile read_pointer_file(const fs::path& root) {
  auto text = docfile::read_text(active_profiles_path(root));
  if (!text) {
    switch (text.error().fail) {
      case docfile::TextFail::NotFound: return {};
      case docfile::TextFail::NotUtf8: return {{}, "not UTF-8"};
      case docfile::TextFail::Unreadable: return {{}, text.error().os.text()};
    }
  }
  auto table = toml_source::parse(*text);
  if (!table) return {{}, table.error().message};
  PointerFile out;
  for (auto& [key, value] : *table) {
    auto* selector = value.get<std::string>();
    if (!selector) return {{}, "the value of `" + key + "` is not a string"};
    out.map.emplace(key, std::move(*selector));
  }
  return out;
}

using Doomed = std::function<bool(const std::string& key, const std::string& selector)>;

// Removes the pointers that `doomed` picks; saves only when one went.
std::vector<std::string> remove_pointers(const fs::path& root, const Doomed& doomed) {
  PointerMap map = load_active_profiles(root);
  std::vector<std::string> removed;
  for (auto it = map.begin(); it != map.end();) {
    if (doomed(it->first, it->second)) {
      removed.push_back(it->first);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) (void)save_active_profiles(root, map);
  return removed;
}

bool lists_binary(const manifest::Adapter& adapter, std::string_view normalized) {
  return std::ranges::any_of(adapter.host_binaries,
                             [&](const std::string& b) { return normalize_binary_name(b) == normalized; });
}

// The registered harness adapters whose base manifest lists the binary.
std::vector<const RegisteredAdapter*> candidates(const std::vector<RegisteredAdapter>& list,
                                                 std::string_view normalized) {
  std::vector<const RegisteredAdapter*> out;
  for (const RegisteredAdapter& a : list) {
    if (a.record.kind == manifest::AdapterKind::Harness && lists_binary(a.manifest.adapter, normalized)) {
      out.push_back(&a);
    }
  }
  return out;
}

std::expected<std::string, ResolveError> resolve_in(const std::vector<RegisteredAdapter>& list, const fs::path& root,
                                                    std::string_view binary) {
  const std::string normalized = normalize_binary_name(binary);
  const auto found = candidates(list, normalized);
  if (found.empty()) return std::unexpected(ResolveError{ResolveError::Kind::NotHosted, std::string(binary)});
  const PointerMap pointers = load_active_profiles(root);
  if (auto p = pointers.find(normalized); p != pointers.end()) {
    if (pointer_still_resolves(root, p->second, normalized)) return p->second;
    emit::emit_line("ACTIVE_PROFILE_STALE: pointer '" + normalized + " = " + p->second +
                    "' no longer resolves; falling back to the freshest registered adapter");
  }
  const auto freshest = std::ranges::min_element(found, [](const RegisteredAdapter* a, const RegisteredAdapter* b) {
    if (a->record.registered_at_ms != b->record.registered_at_ms) {
      return a->record.registered_at_ms > b->record.registered_at_ms;
    }
    return a->record.name < b->record.name;
  });
  return (*freshest)->record.name;
}

std::string file_name(const fs::path& path) { return docfile::name_text(path); }

// The names a harness process may be known by, best first: its image's file
// name, then (for programs run by an interpreter) argv[0] and the script.
std::vector<std::string> harness_names(proc::Pid pid) {
  const auto image = proc::process_image_path(pid);
  if (!image) return {};
  std::string name = file_name(*image);
  // The image of a program replaced on disk while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return {};
  std::vector<std::string> names{name};
  const auto args = proc::process_argv(pid);
  if (!args) return names;
  const std::vector<std::string>& argv = *args;
  auto add = [&](const std::string& arg) {
    if (std::string n = file_name(arg); !n.empty()) names.push_back(std::move(n));
  };
  if (!argv.empty()) add(argv[0]);
  const auto script = std::ranges::find_if(argv.begin() + (argv.empty() ? 0 : 1), argv.end(),
                                           [](const std::string& a) { return !a.empty() && a[0] != '-'; });
  if (script != argv.end()) add(*script);
  return names;
}

}  // namespace

std::string ResolveError::text() const {
  switch (kind) {
    case Kind::UnknownBinary:
      return "could not resolve the harness binary for parent pid " + subject +
             "; pass the adapter group-level: kiv api --adapter <name[:profile]> <cmd> ...";
    case Kind::NotHosted:
      return "no registered adapter hosts '" + subject +
             "'; register one (and `kiv adapter use <adapter>`) or pass the adapter group-level: kiv api --adapter "
             "<name[:profile]> <cmd> ...";
  }
  return {};
}

std::string ActiveProfileError::text() const {
  switch (kind) {
    case Kind::Registry: return registry.text();
    case Kind::NoHostBinaries:
      return "adapter '" + adapter + "' declares no [adapter] host_binaries — nothing to set active for";
  }
  return {};
}

fs::path active_profiles_path(const fs::path& root) { return root / kActiveProfilesFile; }

PointerMap load_active_profiles(const fs::path& root) { return read_pointer_file(root).map; }

std::expected<void, platform::Error> save_active_profiles(const fs::path& root, const PointerMap& map) {
  toml_source::Table table;
  for (const auto& [key, selector] : map) table.emplace(key, toml_source::Value(toml_source::Value::Data(selector)));
  std::string text = toml_source::to_text(table);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  return atomic::write_atomic(active_profiles_path(root), text);
}

std::expected<std::vector<std::string>, ActiveProfileError> set_active_profile(const fs::path& root,
                                                                               std::string_view selector) {
  auto loaded = registry::load_registered_manifest(root, selector);
  if (!loaded) {
    return std::unexpected(ActiveProfileError{.kind = ActiveProfileError::Kind::Registry, .registry = loaded.error()});
  }
  const auto& binaries = loaded->manifest.adapter.host_binaries;
  if (binaries.empty()) {
    return std::unexpected(ActiveProfileError{.kind = ActiveProfileError::Kind::NoHostBinaries,
                                              .adapter = std::string(profile::split_selector(selector).adapter)});
  }
  PointerFile file = read_pointer_file(root);
  std::vector<std::string> keys;
  for (const std::string& binary : binaries) {
    std::string key = normalize_binary_name(binary);
    file.map.insert_or_assign(key, std::string(selector));
    keys.push_back(std::move(key));
  }
  // A file that held something else is kept aside rather than overwritten.
  if (file.unusable) (void)docfile::set_aside(active_profiles_path(root), *file.unusable);
  if (auto r = save_active_profiles(root, file.map); !r) {
    return std::unexpected(ActiveProfileError{.kind = ActiveProfileError::Kind::Registry,
                                              .registry = registry::RegistryError::from_io(r.error())});
  }
  return keys;
}

std::vector<std::string> clear_active_profile(const fs::path& root, std::string_view name) {
  const std::string normalized = normalize_binary_name(name);
  return remove_pointers(root, [&](const std::string& key, const std::string& selector) {
    return key == normalized || profile::selector_names_adapter(selector, name);
  });
}

std::vector<std::string> prune_active_profiles(const fs::path& root, std::string_view adapter) {
  return remove_pointers(root, [&](const std::string&, const std::string& selector) {
    return profile::selector_names_adapter(selector, adapter);
  });
}

std::expected<std::string, ResolveError> resolve_for_parent_pid(const fs::path& root, proc::Pid pid) {
  const std::vector<std::string> names = harness_names(pid);
  if (names.empty()) return std::unexpected(ResolveError{ResolveError::Kind::UnknownBinary, std::to_string(pid)});
  const auto list = registry::list_registered_adapters(root);
  const auto hosted = std::ranges::find_if(names, [&](const std::string& n) {
    return !candidates(list, normalize_binary_name(n)).empty();
  });
  // None hosted: the image's own name is the one reported.
  return resolve_in(list, root, hosted != names.end() ? *hosted : names.front());
}

std::expected<std::string, ResolveError> resolve_active_adapter(const fs::path& root, std::string_view binary) {
  return resolve_in(registry::list_registered_adapters(root), root, binary);
}

bool pointer_still_resolves(const fs::path& root, std::string_view selector, std::string_view normalized) {
  auto loaded = registry::load_registered_manifest(root, selector);
  return loaded && loaded->record.kind == manifest::AdapterKind::Harness &&
         lists_binary(loaded->manifest.adapter, normalized);
}

std::string normalize_binary_name(std::string_view name) { return manifest::normalized_binary_name(name); }

}  // namespace kiv::resolve

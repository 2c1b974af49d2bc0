// The registry store: names and paths, the record, manifest and local
// profile files, string pointers, registration and deregistration.
#include "runtime/adapter/registry.hpp"

#include <cerrno>

#include "base/utf8.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "runtime/adapter/profile.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::registry {

namespace {

using Kind = RegistryError::Kind;

std::unexpected<RegistryError> fail(RegistryError e) { return std::unexpected(std::move(e)); }
std::unexpected<RegistryError> fail(Kind kind, std::string_view subject) {
  return fail(RegistryError::of(kind, std::string(subject)));
}

platform::Error fs_error(const std::string& context, const std::error_code& ec) {
  return platform::sys_error(context, ec.value());
}

// The whole file as UTF-8 text; a missing file keeps its ENOENT.
std::expected<std::string, platform::Error> read_text(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (text) return std::move(*text);
  if (text.error().fail == docfile::TextFail::NotUtf8) {
    return std::unexpected(platform::plain_error("read " + path.string(), "stream did not contain valid UTF-8"));
  }
  return std::unexpected(text.error().os);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The mode of a registration follows how the adapter updates itself: an
// adapter that updates its own tree in place is read from there.
RecordMode mode_for(const std::optional<manifest::Update>& update) {
  if (!update) return RecordMode::Copy;
  switch (update->avenue) {
    case manifest::UpdateAvenue::FilePull: return RecordMode::Copy;
    case manifest::UpdateAvenue::Delegated:
    case manifest::UpdateAvenue::GhRelease: return RecordMode::Pointer;
  }
  return RecordMode::Copy;
}

// The directory a manifest file lies in, as text; "." for a bare file name.
std::string source_dir_text(const fs::path& manifest_path) {
  const fs::path parent = manifest_path.parent_path();
  return parent.empty() ? std::string(".") : docfile::lossy_utf8(parent.native());
}

// The first pointer in `strings` (depth-first, key order) that does not
// resolve to an existing file under `dir`, as its refusal text.
std::optional<std::string> first_bad_pointer(const toml_source::Table& strings, const fs::path& dir) {
  for (const auto& [key, value] : strings) {
    if (auto pointer = profile::string_file_pointer(value)) {
      auto path = resolve_string_pointer(dir, *pointer);
      if (!path) return path.error();
      if (!path_exists(*path)) {
        return "pointer '" + *pointer + "' names a file that does not exist at " + path->string();
      }
    } else if (const auto* table = value.get<toml_source::Table>()) {
      if (auto bad = first_bad_pointer(*table, dir)) return bad;
    }
  }
  return std::nullopt;
}

// The checks a shipped profile gets at registration: its string pointers,
// and, when it renames the web root, the whole overlay (the served name must
// hold before anything is served under it).
Result<void> check_shipped_profile(const manifest::Manifest& base, const std::string& name,
                                   const toml_source::Value& overlay, const fs::path& strings) {
  const auto* table = overlay.get<toml_source::Table>();
  if (!table) return {};
  if (auto s = table->find("strings"); s != table->end()) {
    if (const auto* st = s->second.get<toml_source::Table>()) {
      if (auto r = check_string_pointers(*st, strings); !r) return r;
    }
  }
  if (auto a = table->find("adapter"); a != table->end()) {
    const auto* at = a->second.get<toml_source::Table>();
    if (at && at->contains("web_short_path")) {
      if (auto r = profile::apply_shipped_profile(base, name); !r) return fail(RegistryError::from_manifest(r.error()));
    }
  }
  return {};
}

}  // namespace

std::string RegistryError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + io.text();
    case Kind::Manifest: return "manifest invalid: " + manifest.text();
    case Kind::NotRegistered: return "adapter not registered: " + subject;
    case Kind::CorruptRecord: return "corrupt adapter record: " + subject;
    case Kind::InvalidProfileName:
      return "invalid profile name '" + subject + "' (no ':', path separators, or whitespace)";
    case Kind::ShadowsShipped:
      return "local profile '" + subject + "' would shadow a shipped profile of the same name";
    case Kind::LocalProfileNotFound: return "local profile not found: " + subject;
    case Kind::ShippedProfile:
      return "profile '" + subject + "' is shipped (adapter-owned); only local profiles are editable";
    case Kind::InvalidStringsPointer: return "invalid [strings] file pointer: " + subject;
    case Kind::PointerManifestMissing:
      return "adapter '" + subject + "' is registered as a pointer but its manifest is not present yet at " +
             detail +
             " — the adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. "
             "re-run the installer or `kiv adapter add`) so the source tree exists, then retry.";
    case Kind::CoreTooOld:
      return "adapter '" + subject + "' requires kiv-core " + required + " or newer, but this machine runs kiv-core " +
             detail + ". Update kiv-core first (`kiv update`), then retry.";
  }
  return {};
}

// ---- Names and paths ----

bool is_safe_adapter_name(std::string_view name) { return perch::adapter_name_ok(name); }

Result<void> check_profile_name(std::string_view profile) {
  bool ok = !profile.empty() && profile != "." && profile != "..";
  for (size_t pos = 0; ok && pos < profile.size();) {
    const auto d = utf8::decode_at(profile, pos);
    ok = d.ch != ':' && d.ch != '/' && d.ch != '\\' && !utf8::is_space(d.ch);
    pos += d.len;
  }
  if (!ok) return fail(Kind::InvalidProfileName, profile);
  return {};
}

fs::path record_path(const fs::path& root, std::string_view name) { return root / name / kRecordFile; }

fs::path profiles_dir(const fs::path& root, std::string_view name) { return root / name / kProfilesDir; }

fs::path local_profile_path(const fs::path& root, std::string_view name, std::string_view profile) {
  return profiles_dir(root, name) / (std::string(profile) + std::string(kProfileSuffix));
}

fs::path registry_manifest_path(const fs::path& root, std::string_view name) { return root / name / kManifestFile; }

fs::path source_manifest_path(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) ? p / kManifestFile : p;
}

fs::path adapter_tree_dir(const fs::path& root, const AdapterRecord& record) {
  return record.mode == RecordMode::Pointer ? fs::path(record.source_dir) : root / record.name;
}

fs::path strings_dir(const fs::path& root, const AdapterRecord& record) {
  return adapter_tree_dir(root, record) / kStringsDir;
}

// ---- Files of the store ----

Result<AdapterRecord> read_record(const fs::path& root, std::string_view name) {
  if (!is_safe_adapter_name(name)) return fail(Kind::NotRegistered, name);
  const fs::path path = record_path(root, name);
  if (!path_exists(path)) return fail(Kind::NotRegistered, name);
  auto text = read_text(path);
  if (!text) return fail(RegistryError::from_io(text.error()));
  auto record = parse_record(*text);
  if (!record) return fail(Kind::CorruptRecord, name);
  return std::move(*record);
}

Result<void> write_record(const fs::path& root, const AdapterRecord& record) {
  if (!is_safe_adapter_name(record.name)) return fail(Kind::NotRegistered, record.name);
  if (auto r = atomic::write_atomic(record_path(root, record.name), record_text(record)); !r) {
    return fail(RegistryError::from_io(r.error()));
  }
  return {};
}

Result<manifest::Manifest> load_base_manifest(const fs::path& root, const AdapterRecord& record) {
  const bool pointer = record.mode == RecordMode::Pointer;
  // The record is read from the store but still names a path: the same
  // segment rule as every other adapter name.
  if (!pointer && !is_safe_adapter_name(record.name)) return fail(Kind::NotRegistered, record.name);
  const fs::path path =
      pointer ? source_manifest_path(fs::path(record.source_dir)) : registry_manifest_path(root, record.name);
  auto text = read_text(path);
  if (!text) {
    if (pointer && text.error().is(ENOENT)) {
      return fail(RegistryError::pointer_manifest_missing(record.name, record.source_dir));
    }
    return fail(RegistryError::from_io(text.error()));
  }
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) return fail(RegistryError::from_manifest(parsed.error()));
  return std::move(*parsed);
}

Result<toml_source::Value> read_local_profile(const fs::path& root, std::string_view adapter,
                                              std::string_view profile) {
  if (auto ok = check_profile_name(profile); !ok) return fail(ok.error());
  if (!is_safe_adapter_name(adapter)) return fail(Kind::NotRegistered, adapter);
  const fs::path path = local_profile_path(root, adapter, profile);
  if (!path_exists(path)) return fail(Kind::LocalProfileNotFound, profile);
  auto text = read_text(path);
  if (!text) return fail(RegistryError::from_io(text.error()));
  auto table = toml_source::parse(*text);
  if (!table) return fail(Kind::CorruptRecord, "profiles/" + std::string(profile));
  return toml_source::Value(toml_source::Value::Data(std::move(*table)));
}

// ---- [strings] file pointers ----

Result<void> check_string_pointers(const toml_source::Table& strings, const fs::path& dir) {
  if (auto bad = first_bad_pointer(strings, dir)) return fail(Kind::InvalidStringsPointer, *bad);
  return {};
}

std::expected<fs::path, std::string> resolve_string_pointer(const fs::path& base, std::string_view pointer) {
  const auto refuse = [&] {
    return std::unexpected("pointer '" + std::string(pointer) +
                           "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)");
  };
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Pointers are written once for every platform: a Windows root or drive
  // ("\x", "C:x") is refused here too, and '\' separates like '/'.
  if (pointer.empty() || is_sep(pointer.front())) return refuse();
  if (pointer.size() >= 2 && is_letter(pointer[0]) && pointer[1] == ':') return refuse();
  fs::path out = base;
  for (size_t start = 0; start <= pointer.size();) {
    size_t end = start;
    while (end < pointer.size() && !is_sep(pointer[end])) ++end;
    const std::string_view part = pointer.substr(start, end - start);
    if (part == "..") return refuse();
    if (!part.empty() && part != ".") out /= part;
    start = end + 1;
  }
  return out;
}

std::expected<void, platform::Error> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  if (auto r = homedir::create_dirs(dst); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    std::error_code entry_ec;
    const bool dir = it->symlink_status(entry_ec).type() == fs::file_type::directory;
    if (entry_ec) return std::unexpected(fs_error("metadata " + from.string(), entry_ec));
    if (dir) {
      if (auto r = copy_dir_recursive(from, to); !r) return r;
      continue;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, entry_ec);
    // The copy takes the source's bits; in the home only the owner's stay.
    constexpr auto kNotOwner = fs::perms::group_all | fs::perms::others_all;
    if (!entry_ec) fs::permissions(to, kNotOwner, fs::perm_options::remove, entry_ec);
    if (entry_ec) return std::unexpected(fs_error("copy " + from.string() + " to " + to.string(), entry_ec));
    homedir::hand_back(to);
  }
  if (ec) return std::unexpected(fs_error("read directory " + src.string(), ec));
  return {};
}

bool version_at_least(std::string_view running, std::string_view required) {
  return manifest::core_version_satisfies(required, running);
}

// ---- Registration ----

Result<RegisteredAdapter> register_adapter(const fs::path& root, const fs::path& source, uint64_t registered_at_ms,
                                           std::string_view running_core) {
  // Everything is read and checked before the first write.
  const fs::path manifest_path = source_manifest_path(source);
  auto text = read_text(manifest_path);
  if (!text) return fail(RegistryError::from_io(text.error()));
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) return fail(RegistryError::from_manifest(parsed.error()));
  manifest::Manifest& m = *parsed;
  for (const std::string& key : manifest::undeclared_manifest_keys(*text)) {
    emit::emit_line("manifest: unknown key " + key + " (ignored)");
  }
  const manifest::Adapter& adapter = m.adapter;
  if (!version_at_least(running_core, adapter.min_kiv_core_version)) {
    return fail(RegistryError::core_too_old(adapter.name, std::string(running_core), adapter.min_kiv_core_version));
  }
  if (m.message_idle_translation_binary && m.message_idle_translation_binary->path) {
    emit::emit_line("MANIFEST_DEPRECATION:" + adapter.name +
                    ": [message-idle-translation-binary].path is deprecated — use `command` (program + args, with "
                    "{adapter_dir} substitution)");
  }
  const RecordMode mode = mode_for(m.update);
  const std::string source_dir = source_dir_text(manifest_path);
  const fs::path source_strings = fs::path(source_dir) / kStringsDir;
  if (auto r = check_string_pointers(m.strings, source_strings); !r) return fail(r.error());
  for (const auto& [name, overlay] : m.profiles) {
    if (auto r = check_shipped_profile(m, name, overlay, source_strings); !r) return fail(r.error());
  }
  if (auto r = manifest::check_role_templates(m); !r) return fail(RegistryError::from_manifest(r.error()));

  AdapterRecord record{.name = adapter.name,
                       .kind = adapter.kind,
                       .mode = mode,
                       .source_dir = source_dir,
                       .registered_at_ms = registered_at_ms,
                       .active = true};
  // Checks the name as a path segment, then makes R/<name>/web.
  if (auto web = perch::adapter_web_root(root, record.name); !web) return fail(RegistryError::from_io(web.error()));
  if (mode == RecordMode::Copy) {
    if (auto r = atomic::write_atomic(registry_manifest_path(root, record.name), *text); !r) {
      return fail(RegistryError::from_io(r.error()));
    }
    std::error_code ec;
    if (fs::is_directory(source_strings, ec)) {
      if (auto r = copy_dir_recursive(source_strings, root / record.name / kStringsDir); !r) {
        return fail(RegistryError::from_io(r.error()));
      }
    }
  }
  if (auto r = write_record(root, record); !r) return fail(r.error());
  return RegisteredAdapter{std::move(record), std::move(m)};
}

Result<RegisteredAdapter> register_adapter_own_core(const fs::path& root, const fs::path& source,
                                                    uint64_t registered_at_ms) {
  return register_adapter(root, source, registered_at_ms, kOwnCoreVersion);
}

Result<std::optional<std::string>> deregister_adapter(const fs::path& root, std::string_view name) {
  auto record = read_record(root, name);
  if (!record) return fail(record.error());
  record->active = false;
  if (auto r = write_record(root, *record); !r) return fail(r.error());
  auto base = load_base_manifest(root, *record);
  if (!base) return fail(base.error());
  if (base->update && base->update->uninstall) return base->update->uninstall;
  return std::nullopt;
}

}  // namespace kiv::registry

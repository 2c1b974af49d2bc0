#include "store/node/serving.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/timefmt.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"
#include "store/mechanics/textcase.hpp"
#include "store/mechanics/uuid4.hpp"

namespace kiv::serving {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsupportedSchema = "unsupported serving registry schema";
constexpr std::string_view kBadCounter = "invalid serving allocation counter";
constexpr std::string_view kBadHistory = "invalid historical served name or source";
constexpr std::string_view kHistoryWithoutCounter = "served-name history is missing its allocation counter";
constexpr std::string_view kBadAdapterRoot = "inconsistent adapter served root";
constexpr std::string_view kBadEntry = "inconsistent serving registry entry";
constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
constexpr std::string_view kLoopbackHost = "http://localhost:";
constexpr char kHexUpper[] = "0123456789ABCDEF";

Error invalid_data(std::string_view message) { return ioerr::make(ioerr::Kind::InvalidData, std::string(message)); }

// The components of a path text; both '/' and '\' separate, empty ones drop.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto sep = path.find_first_of("/\\");
    const auto part = path.substr(0, sep);
    if (!part.empty()) out.push_back(part);
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return out;
}

bool is_absolute_text(std::string_view path) { return path.starts_with('/') || path.starts_with('\\'); }

// A key that is equal for two paths exactly when `paths_equal` holds.
std::string path_key(std::string_view path) {
  std::string key = is_absolute_text(path) ? "/" : "";
  for (const auto part : components(path)) {
    key += part;
    key += '\0';
  }
  return key;
}

bool path_ends_with(std::string_view path, const std::vector<std::string_view>& tail) {
  const auto parts = components(path);
  return parts.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), parts.rbegin());
}

// The stem of a numbered variant "<base stem>~<N><ext>": (base name, N).
std::optional<std::pair<std::string, std::uint64_t>> numbered_parts(std::string_view name) {
  auto [stem, ext] = split_extension(name);
  const auto tilde = stem.rfind('~');
  if (tilde == std::string::npos) return std::nullopt;
  const auto n = docfile::parse_u64(std::string_view(stem).substr(tilde + 1));
  if (!n || *n == 0) return std::nullopt;
  return std::pair{stem.substr(0, tilde) + ext, *n};
}

bool is_reserved_route(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return timefmt::is_reserved_route_name(lower);
}

std::expected<void, Error> validate_entries(const ServingRegistry& r) {
  std::set<std::string> ids, names, paths, adapters;
  for (const auto& e : r.entries) {
    if (e.adapter) {
      if (auto web = perch::adapter_web_dir({}, *e.adapter); !web) return std::unexpected(invalid_data(web.error().text()));
      if (!adapters.insert(*e.adapter).second || !path_ends_with(e.path, {"adapters", *e.adapter, "web"})) {
        return std::unexpected(invalid_data(kBadAdapterRoot));
      }
    }
    const auto owner = r.name_owners.find(e.served_name);
    const bool sound = !e.id.empty() && ids.insert(e.id).second && names.insert(e.served_name).second &&
                       paths.insert(path_key(e.path)).second && is_normalized_absolute(e.path) &&
                       owner != r.name_owners.end() && paths_equal(owner->second.path, e.path) &&
                       owner->second.kind == e.kind && (!e.adapter || e.kind == ServedKind::Dir) &&
                       (!e.short_alias || (e.adapter && !is_reserved_route(e.served_name)));
    if (!sound) return std::unexpected(invalid_data(kBadEntry));
  }
  return {};
}

}  // namespace

// ---- Names and paths ----

bool is_safe_served_name(std::string_view name) {
  if (name.empty() || utf8::is_blank(name) || name == "." || name == ".." || !docfile::valid_utf8(name)) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = utf8::decode_at(name, pos);
    const char32_t c = d.ch;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') return false;
    pos += d.len;
  }
  return true;
}

bool is_normalized_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  const auto parts = components(path);
  return std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p == "." || p == ".."; });
}

std::pair<std::string, std::string> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

bool paths_equal(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

// ---- The document ----

std::expected<void, Error> validate_registry(const ServingRegistry& r) {
  if (r.schema_version != kSchemaVersion) return std::unexpected(invalid_data(kUnsupportedSchema));
  for (const auto& [base, counter] : r.next_suffix) {
    if (!is_safe_served_name(base) || counter == 0 || !r.name_owners.contains(base)) {
      return std::unexpected(invalid_data(kBadCounter));
    }
  }
  for (const auto& [name, owner] : r.name_owners) {
    if (!is_safe_served_name(name) || !is_normalized_absolute(owner.path)) {
      return std::unexpected(invalid_data(kBadHistory));
    }
    if (r.next_suffix.contains(name)) continue;
    const auto numbered = numbered_parts(name);
    const auto counter = numbered ? r.next_suffix.find(numbered->first) : r.next_suffix.end();
    if (counter == r.next_suffix.end() || counter->second <= numbered->second) {
      return std::unexpected(invalid_data(kHistoryWithoutCounter));
    }
  }
  return validate_entries(r);
}

std::expected<ServingRegistry, Error> load_registry_at(const fs::path& path) {
  auto bytes = docfile::read_bytes(path);
  if (!bytes) {
    if (!bytes.error().is(ENOENT)) return std::unexpected(ioerr::from_os(bytes.error()));
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) return ServingRegistry{};
    if (ec) return std::unexpected(ioerr::make(ioerr::Kind::Os, "metadata " + path.string() + ": " + ec.message()));
    return std::unexpected(ioerr::from_os(bytes.error()));  // a dangling link, say
  }
  auto registry = rec::read<ServingRegistry>(*bytes);
  if (!registry) return std::unexpected(invalid_data(registry.error().text()));
  if (auto v = validate_registry(*registry); !v) return std::unexpected(v.error());
  return std::move(*registry);
}

std::expected<void, Error> save_registry_at(const ServingRegistry& registry, const fs::path& path) {
  if (auto v = validate_registry(registry); !v) return v;
  const auto utf8_path = [](const std::string& p) { return docfile::valid_utf8(p); };
  const bool paths_ok =
      std::all_of(registry.entries.begin(), registry.entries.end(), [&](const auto& e) { return utf8_path(e.path); }) &&
      std::all_of(registry.name_owners.begin(), registry.name_owners.end(),
                  [&](const auto& kv) { return utf8_path(kv.second.path); });
  if (!paths_ok) return std::unexpected(invalid_data(kPathNotUtf8));
  if (!path.parent_path().empty()) {
    if (auto d = docfile::ensure_dir(path.parent_path()); !d) return d;
  }
  if (auto w = atomic::write_atomic_synced(path, rec::write_pretty(registry)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

const std::vector<ServedEntry>& iter_entries(const ServingRegistry& registry) { return registry.entries; }

std::optional<ServedEntry> take_entry(ServingRegistry& registry, std::string_view key) {
  auto& es = registry.entries;
  auto it = std::find_if(es.begin(), es.end(), [&](const ServedEntry& e) { return e.served_name == key; });
  if (it == es.end()) it = std::find_if(es.begin(), es.end(), [&](const ServedEntry& e) { return e.id == key; });
  if (it == es.end()) return std::nullopt;
  ServedEntry taken = std::move(*it);
  es.erase(it);
  return taken;
}

// ---- URLs ----

void url_encode_into(std::string& out, std::string_view text) {
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0x0F];
    }
  }
}

std::string url_encode(std::string_view text) {
  std::string out;
  url_encode_into(out, text);
  return out;
}

std::string node_base_url(std::string_view node_label, std::uint16_t port) {
  std::string out = std::string(kLoopbackHost) + std::to_string(port) + "/";
  url_encode_into(out, textcase::lower_chars(node_label));
  return out;
}

std::string served_file_url(std::string_view node_label, std::uint16_t port, std::string_view served_name) {
  std::string out = node_base_url(node_label, port) + "/f/";
  url_encode_into(out, served_name);
  return out;
}

std::string entry_url(std::string_view node_label, std::uint16_t port, const ServedEntry& entry) {
  if (entry.adapter) {
    std::string out = node_base_url(node_label, port) + "/a/";
    url_encode_into(out, *entry.adapter);
    return out + "/";
  }
  std::string out = served_file_url(node_label, port, entry.served_name);
  if (entry.kind == ServedKind::Dir) out += "/";
  return out;
}

std::optional<std::string> short_alias_url(std::string_view node_label, std::uint16_t port, const ServedEntry& entry) {
  if (!entry.short_alias) return std::nullopt;
  std::string out = node_base_url(node_label, port) + "/";
  url_encode_into(out, entry.served_name);
  return out + "/";
}

// ---- Registration ----

namespace {

constexpr std::string_view kNotNormalized = "served source must be an absolute, lexically normalized path";
constexpr std::string_view kBadName = "invalid served name";
constexpr std::string_view kNotFileOrDir = "served source must be a regular file or directory";
constexpr std::string_view kExhausted = "served-name suffix counter exhausted";
constexpr std::string_view kBadWebRoot = "adapter web root must be its core-owned adapters/<adapter>/web directory";
constexpr std::string_view kBadShortPath = "adapter.web_short_path must be a safe, non-reserved served name";
constexpr std::string_view kWebRootTaken = "adapter web directory is already registered by another owner";
constexpr std::string_view kAdapterHasRoot = "adapter already has a served root";
constexpr std::string_view kWebRootNotDir = "adapter web root must be a directory";

Error invalid_input(std::string_view message) { return ioerr::make(ioerr::Kind::InvalidInput, std::string(message)); }

bool owned_by(const NameOwner& owner, std::string_view source, ServedKind kind) {
  return owner.kind == kind && paths_equal(owner.path, source);
}

// The file system's view of `path`, links followed.
std::expected<fs::file_status, Error> query(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return std::unexpected(ioerr::Error{ioerr::Kind::Os, "metadata " + path.string() + ": " + ec.message(), ec.value()});
  return st;
}

}  // namespace

std::expected<void, Error> check_web_short_path(std::string_view short_path) {
  if (!is_safe_served_name(short_path) || is_reserved_route(short_path)) {
    return std::unexpected(invalid_input(kBadShortPath));
  }
  return {};
}

std::expected<Allocation, Error> allocate_served_name(const ServingRegistry& registry, std::string_view base,
                                                      std::string_view source, ServedKind kind) {
  const auto counter_it = registry.next_suffix.find(std::string(base));
  std::uint64_t counter = counter_it == registry.next_suffix.end() ? 1 : counter_it->second;
  const auto base_owner = registry.name_owners.find(std::string(base));
  if (base_owner == registry.name_owners.end() || owned_by(base_owner->second, source, kind)) {
    return Allocation{std::string(base), counter};
  }

  // The source's own earlier numbered name for this base, the lowest first.
  const auto [stem, ext] = split_extension(base);
  std::optional<std::pair<std::uint64_t, std::string>> own;
  for (const auto& [name, owner] : registry.name_owners) {
    if (!owned_by(owner, source, kind)) continue;
    const auto [nstem, next] = split_extension(name);
    const auto tilde = nstem.rfind('~');
    if (next != ext || tilde == std::string::npos || nstem.substr(0, tilde) != stem) continue;
    const std::string_view digits = std::string_view(nstem).substr(tilde + 1);
    const auto n = digits.starts_with('0') ? std::nullopt : docfile::parse_u64(digits);
    if (n && (!own || *n < own->first)) own = std::pair{*n, name};
  }
  if (own) return Allocation{own->second, counter};

  while (true) {
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(ioerr::make(ioerr::Kind::Other, std::string(kExhausted)));
    }
    std::string candidate = stem + "~" + std::to_string(counter) + ext;
    if (!registry.name_owners.contains(candidate)) return Allocation{std::move(candidate), counter + 1};
    ++counter;
  }
}

std::expected<ServedEntry, Error> register_source(ServingRegistry& registry, const fs::path& source,
                                                  std::optional<std::string_view> requested,
                                                  std::optional<std::string_view> origin, std::uint64_t now_ms) {
  const std::string path = source.native();
  if (!is_normalized_absolute(path)) return std::unexpected(invalid_input(kNotNormalized));
  for (const auto& e : registry.entries) {
    if (paths_equal(e.path, path)) return e;
  }
  std::string base;
  if (requested) {
    base = std::string(*requested);
  } else if (const auto parts = components(path); !parts.empty()) {
    base = std::string(parts.back());
  }
  if (!is_safe_served_name(base)) return std::unexpected(invalid_input(kBadName));

  const auto st = query(source);
  if (!st) return std::unexpected(st.error());
  ServedKind kind;
  if (fs::is_regular_file(*st)) {
    kind = ServedKind::File;
  } else if (fs::is_directory(*st)) {
    kind = ServedKind::Dir;
  } else {
    return std::unexpected(invalid_input(kNotFileOrDir));
  }

  auto chosen = allocate_served_name(registry, base, path, kind);
  if (!chosen) return std::unexpected(chosen.error());
  ServedEntry entry;
  entry.id = uuid4::make();
  entry.kind = kind;
  entry.path = path;
  entry.served_name = chosen->served_name;
  entry.registered_at_ms = now_ms;
  if (origin) entry.origin = std::string(*origin);
  registry.next_suffix[base] = chosen->counter;
  registry.name_owners[chosen->served_name] = NameOwner{path, kind};
  registry.entries.push_back(entry);
  return entry;
}

std::expected<ServedEntry, Error> register_adapter_root(ServingRegistry& registry, const fs::path& root,
                                                        std::string_view adapter,
                                                        std::optional<std::string_view> short_path,
                                                        std::uint64_t now_ms) {
  if (auto web = perch::adapter_web_dir({}, adapter); !web) return std::unexpected(invalid_input(web.error().text()));
  const std::string path = root.native();
  if (!is_normalized_absolute(path) || !path_ends_with(path, {"adapters", adapter, "web"})) {
    return std::unexpected(invalid_input(kBadWebRoot));
  }
  if (short_path) {
    if (auto ok = check_web_short_path(*short_path); !ok) return std::unexpected(ok.error());
  }
  for (const auto& e : registry.entries) {
    if (!paths_equal(e.path, path)) continue;
    if (e.adapter == adapter) return e;
    return std::unexpected(ioerr::make(ioerr::Kind::AlreadyExists, std::string(kWebRootTaken)));
  }
  if (std::any_of(registry.entries.begin(), registry.entries.end(), [&](const auto& e) { return e.adapter == adapter; })) {
    return std::unexpected(ioerr::make(ioerr::Kind::AlreadyExists, std::string(kAdapterHasRoot)));
  }
  const auto st = query(root);
  if (!st) return std::unexpected(st.error());
  if (!fs::is_directory(*st)) return std::unexpected(invalid_input(kWebRootNotDir));

  auto entry = register_source(registry, root, short_path ? *short_path : adapter, std::nullopt, now_ms);
  if (!entry) return entry;
  entry->adapter = std::string(adapter);
  entry->short_alias = short_path.has_value();
  registry.entries.back().adapter = entry->adapter;
  registry.entries.back().short_alias = entry->short_alias;
  return entry;
}

}  // namespace kiv::serving

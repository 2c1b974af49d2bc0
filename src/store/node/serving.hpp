// The served-files registry: which local files and directories, and which
// adapter web roots, the node serves over its loopback docs server, under
// which stable names, and the URLs that reach them.
//
// One pretty JSON document (the file `registry` in <home>/serve). Besides the
// served entries it keeps every name ever handed out with the source that
// owns it (`name_owners`, never shrinks) and, per requested base name, the
// next suffix to try (`next_suffix`), so a source always gets its own name
// back and a second source asking for a taken name gets a stable numbered
// variant ('report~1.html'). Every loaded and every saved registry passes
// `validate_registry`; a document that does not is never used or written.
// Unknown keys are refused at every level.
//
// The functions work on a registry value or an explicit path and keep no
// state; callers that change the registry serialise their own load, change
// and save. Saving replaces the file through the synced atomic write, so a
// reader sees the old or the new document. Registration leaves the registry
// unchanged whenever it fails. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::serving {

using Error = ioerr::Error;

inline constexpr std::uint32_t kSchemaVersion = 1;

enum class ServedKind { File, Dir, Attachment };

struct NameOwner {
  std::string path;
  ServedKind kind = ServedKind::File;
  bool operator==(const NameOwner&) const = default;
};

struct ServedEntry {
  std::string id;  // random version-4 UUID
  ServedKind kind = ServedKind::File;
  std::string path;  // absolute, lexically normalised
  std::string served_name;
  std::uint64_t registered_at_ms = 0;
  std::optional<std::uint64_t> ttl_ms;   // carried, never set here
  std::optional<std::string> audience;   // carried, never set here
  std::optional<std::string> origin;     // who registered it
  std::optional<std::string> adapter;    // for an adapter's web root
  bool short_alias = false;              // also reachable as /<node>/<served name>/
  bool operator==(const ServedEntry&) const = default;
};

struct ServingRegistry {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<ServedEntry> entries;
  std::map<std::string, std::uint64_t> next_suffix;
  std::map<std::string, NameOwner> name_owners;
  bool operator==(const ServingRegistry&) const = default;
};

// ---- The document ----

// A missing file (nothing at the path) is the empty registry.
std::expected<ServingRegistry, Error> load_registry_at(const std::filesystem::path& path);
std::expected<void, Error> save_registry_at(const ServingRegistry& registry, const std::filesystem::path& path);
std::expected<void, Error> validate_registry(const ServingRegistry& registry);
const std::vector<ServedEntry>& iter_entries(const ServingRegistry& registry);
// Takes out the first entry served under `key`, else the first with that id.
// The name stays owned by its source.
std::optional<ServedEntry> take_entry(ServingRegistry& registry, std::string_view key);

// ---- Names and paths ----

bool is_safe_served_name(std::string_view name);
bool is_normalized_absolute(std::string_view path);
// 'report.html' -> ('report', '.html'); '.profile' -> ('.profile', '').
std::pair<std::string, std::string> split_extension(std::string_view name);
// Equal component by component ('/' and '\' separate; repeats do not count).
bool paths_equal(std::string_view a, std::string_view b);

// ---- URLs ----

std::string url_encode(std::string_view text);
void url_encode_into(std::string& out, std::string_view text);
std::string node_base_url(std::string_view node_label, std::uint16_t port);
std::string served_file_url(std::string_view node_label, std::uint16_t port, std::string_view served_name);
std::string entry_url(std::string_view node_label, std::uint16_t port, const ServedEntry& entry);
std::optional<std::string> short_alias_url(std::string_view node_label, std::uint16_t port, const ServedEntry& entry);

// ---- Registration ----

struct Allocation {
  std::string served_name;
  std::uint64_t counter = 0;  // to store as next_suffix[base]
  bool operator==(const Allocation&) const = default;
};

std::expected<Allocation, Error> allocate_served_name(const ServingRegistry& registry, std::string_view base,
                                                      std::string_view source, ServedKind kind);
std::expected<ServedEntry, Error> register_source(ServingRegistry& registry, const std::filesystem::path& source,
                                                  std::optional<std::string_view> requested,
                                                  std::optional<std::string_view> origin, std::uint64_t now_ms);
std::expected<ServedEntry, Error> register_adapter_root(ServingRegistry& registry, const std::filesystem::path& root,
                                                        std::string_view adapter,
                                                        std::optional<std::string_view> short_path,
                                                        std::uint64_t now_ms);
std::expected<void, Error> check_web_short_path(std::string_view short_path);

}  // namespace kiv::serving

template <>
struct kiv::rec::Enum<kiv::serving::ServedKind> {
  using T = kiv::serving::ServedKind;
  static constexpr std::array words = {std::pair{T::File, std::string_view{"file"}},
                                       std::pair{T::Dir, std::string_view{"dir"}},
                                       std::pair{T::Attachment, std::string_view{"attachment"}}};
};

template <>
struct kiv::rec::Record<kiv::serving::NameOwner> {
  using T = kiv::serving::NameOwner;
  static constexpr std::string_view name = "NameOwner";
  static constexpr auto fields = std::tuple{rec::field("path", &T::path), rec::field("kind", &T::kind)};
  static constexpr rec::Policy policy{.unknown = rec::Unknown::Refuse};
};

template <>
struct kiv::rec::Record<kiv::serving::ServedEntry> {
  using T = kiv::serving::ServedEntry;
  static constexpr std::string_view name = "ServedEntry";
  static constexpr auto fields = std::tuple{rec::field("id", &T::id),
                                            rec::field("kind", &T::kind),
                                            rec::field("path", &T::path),
                                            rec::field("served_name", &T::served_name),
                                            rec::field("registered_at_ms", &T::registered_at_ms),
                                            rec::field("ttl_ms", &T::ttl_ms).null_when_none(),
                                            rec::field("audience", &T::audience).null_when_none(),
                                            rec::field("origin", &T::origin).null_when_none(),
                                            rec::field("adapter", &T::adapter).null_when_none(),
                                            rec::field("short_alias", &T::short_alias).or_default()};
  static constexpr rec::Policy policy{.unknown = rec::Unknown::Refuse};
};

template <>
struct kiv::rec::Record<kiv::serving::ServingRegistry> {
  using T = kiv::serving::ServingRegistry;
  static constexpr std::string_view name = "ServingRegistry";
  static constexpr auto fields =
      std::tuple{rec::field("schema_version", &T::schema_version), rec::field("entries", &T::entries),
                 rec::field("next_suffix", &T::next_suffix), rec::field("name_owners", &T::name_owners)};
  static constexpr rec::Policy policy{.unknown = rec::Unknown::Refuse};
};

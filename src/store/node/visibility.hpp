// The visibility store: per endpoint, whether it is hidden in the node's
// subnets and over which subnets its context is synchronised; one document,
// identity/visibility.json.
//
// This module holds the record, its document, load and save, the verdicts
// (hidden, synchronised) and the sync list operations. Every map is keyed by
// endpoint id and written in ascending byte order; ids and subnet names
// compare as exact bytes. Loading never fails (a missing document is empty;
// an unparsable one is set aside with a notice and reads as empty); saving
// replaces the file atomically. A caller that loads, changes and saves holds
// `lock_visibility_store` from its load to its save, so that writers in
// different processes do not drop each other's rows. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "platform/error.hpp"
#include "platform/flock.hpp"

namespace kiv::visibility {

using Error = platform::Error;

struct VisibilityStore {
  std::map<std::string, bool> default_hide;
  std::map<std::string, std::map<std::string, bool>> overrides;
  std::map<std::string, std::vector<std::string>> sync_subnets;
  bool operator==(const VisibilityStore&) const = default;
};

VisibilityStore load_visibility_store();
VisibilityStore load_visibility_store_from(const std::filesystem::path& path);
std::expected<void, Error> save_visibility_store(const VisibilityStore& store);
std::expected<void, Error> save_visibility_store_to(const VisibilityStore& store, const std::filesystem::path& path);
VisibilityStore empty_visibility_store();
// Waits for the document's lock (storedoc::lock_document of the visibility
// path); held from a load to the save that follows it.
std::expected<flock::LockFile, Error> lock_visibility_store();

// The endpoint's own default; false when it has none.
bool endpoint_default_hide(const VisibilityStore& store, std::string_view endpoint);
// The explicit choice for (endpoint, subnet): true hidden, false shown.
std::optional<bool> endpoint_override(const VisibilityStore& store, std::string_view endpoint,
                                      std::string_view subnet);
// An override decides; else a subnet that hides new endpoints hides it; else
// the endpoint's own default. `hide_new` is the subnet record's
// `hide_new_endpoints`.
bool is_hidden(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet, bool hide_new);
// Not hidden there, and the subnet is on the endpoint's sync list.
bool syncs_in_subnet(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet,
                     bool hide_new);

// The endpoint's sync list, or none when it has no entry.
std::optional<std::vector<std::string>> sync_subnets_of(const VisibilityStore& store, std::string_view endpoint);
// Replaces the endpoint's sync list.
void set_sync_subnets(VisibilityStore& store, std::string_view endpoint, std::vector<std::string> subnets);
// Removes the endpoint from all three maps; true when it was in any of them.
bool forget_endpoint(VisibilityStore& store, std::string_view endpoint);

}  // namespace kiv::visibility

template <>
struct kiv::rec::Record<kiv::visibility::VisibilityStore> {
  using T = kiv::visibility::VisibilityStore;
  static constexpr std::string_view name = "VisibilityStore";
  static constexpr auto fields = std::tuple{rec::field("default_hide", &T::default_hide).or_default(),
                                            rec::field("overrides", &T::overrides).or_default(),
                                            rec::field("sync_subnets", &T::sync_subnets).or_default()};
};

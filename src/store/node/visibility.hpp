// The visibility store: per endpoint, whether it is hidden in the node's
// subnets and over which subnets its context is synchronised; one document,
// identity/visibility.json.
//
// This module holds the record, its document, load and save, and the sync
// list operations. Every map is keyed by endpoint id and written in ascending
// byte order; ids and subnet names compare as exact bytes. Loading never
// fails (a missing document is empty; an unparsable one is set aside with a
// notice and reads as empty); saving replaces the file atomically. No lock:
// of two overlapping writers the later save wins. Any thread.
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

// The endpoint's sync list, or none when it has no entry.
std::optional<std::vector<std::string>> sync_subnets_of(const VisibilityStore& store, std::string_view endpoint);
// Replaces the endpoint's sync list.
void set_sync_subnets(VisibilityStore& store, std::string_view endpoint, std::vector<std::string> subnets);

}  // namespace kiv::visibility

template <>
struct kiv::rec::Record<kiv::visibility::VisibilityStore> {
  using T = kiv::visibility::VisibilityStore;
  static constexpr std::string_view name = "VisibilityStore";
  static constexpr auto fields = std::tuple{rec::field("default_hide", &T::default_hide).or_default(),
                                            rec::field("overrides", &T::overrides).or_default(),
                                            rec::field("sync_subnets", &T::sync_subnets).or_default()};
};

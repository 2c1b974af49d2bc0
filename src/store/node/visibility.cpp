#include "store/node/visibility.hpp"

#include <algorithm>

#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::visibility {

VisibilityStore load_visibility_store_from(const std::filesystem::path& path) {
  return storedoc::load<VisibilityStore>(path);
}

VisibilityStore load_visibility_store() { return load_visibility_store_from(perch::visibility_path()); }

std::expected<void, Error> save_visibility_store_to(const VisibilityStore& store, const std::filesystem::path& path) {
  return storedoc::save(store, path);
}

std::expected<void, Error> save_visibility_store(const VisibilityStore& store) {
  return save_visibility_store_to(store, perch::visibility_path());
}

VisibilityStore empty_visibility_store() { return {}; }

std::expected<flock::LockFile, Error> lock_visibility_store() {
  return storedoc::lock_document(perch::visibility_path());
}

bool endpoint_default_hide(const VisibilityStore& store, std::string_view endpoint) {
  auto it = store.default_hide.find(std::string(endpoint));
  return it != store.default_hide.end() && it->second;
}

std::optional<bool> endpoint_override(const VisibilityStore& store, std::string_view endpoint,
                                      std::string_view subnet) {
  auto row = store.overrides.find(std::string(endpoint));
  if (row == store.overrides.end()) return std::nullopt;
  auto choice = row->second.find(std::string(subnet));
  if (choice == row->second.end()) return std::nullopt;
  return choice->second;
}

bool is_hidden(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet, bool hide_new) {
  if (auto choice = endpoint_override(store, endpoint, subnet)) return *choice;
  if (hide_new) return true;
  return endpoint_default_hide(store, endpoint);
}

bool syncs_in_subnet(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet,
                     bool hide_new) {
  if (is_hidden(store, endpoint, subnet, hide_new)) return false;
  auto it = store.sync_subnets.find(std::string(endpoint));
  if (it == store.sync_subnets.end()) return false;
  return std::ranges::find(it->second, subnet) != it->second.end();
}

std::optional<std::vector<std::string>> sync_subnets_of(const VisibilityStore& store, std::string_view endpoint) {
  auto it = store.sync_subnets.find(std::string(endpoint));
  if (it == store.sync_subnets.end()) return std::nullopt;
  return it->second;
}

void set_sync_subnets(VisibilityStore& store, std::string_view endpoint, std::vector<std::string> subnets) {
  store.sync_subnets[std::string(endpoint)] = std::move(subnets);
}

bool forget_endpoint(VisibilityStore& store, std::string_view endpoint) {
  const std::string id(endpoint);
  // All three always go, so no `||` short cut.
  const auto hides = store.default_hide.erase(id);
  const auto overrides = store.overrides.erase(id);
  const auto syncs = store.sync_subnets.erase(id);
  return hides + overrides + syncs > 0;
}

}  // namespace kiv::visibility

#include "store/node/visibility.hpp"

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

std::optional<std::vector<std::string>> sync_subnets_of(const VisibilityStore& store, std::string_view endpoint) {
  auto it = store.sync_subnets.find(std::string(endpoint));
  if (it == store.sync_subnets.end()) return std::nullopt;
  return it->second;
}

void set_sync_subnets(VisibilityStore& store, std::string_view endpoint, std::vector<std::string> subnets) {
  store.sync_subnets[std::string(endpoint)] = std::move(subnets);
}

}  // namespace kiv::visibility

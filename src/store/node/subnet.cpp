#include "store/node/subnet.hpp"

#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::subnet {

std::string SubnetError::text() const {
  switch (kind) {
    case Kind::AlreadyExists: return "subnet already exists: " + value;
    case Kind::NotFound: return "subnet not found: " + value;
    case Kind::StoreIo: return "subnet store io: " + value;
    case Kind::ReservedName: return "subnet name may not contain ':' (reserved): " + value;
  }
  return value;
}

SubnetStore load_subnet_store_from(const std::filesystem::path& path) { return storedoc::load<SubnetStore>(path); }

SubnetStore load_subnet_store() { return load_subnet_store_from(perch::subnet_path()); }

std::expected<void, SubnetError> save_subnet_store_to(const SubnetStore& store, const std::filesystem::path& path) {
  if (auto r = storedoc::save(store, path); !r)
    return std::unexpected(SubnetError{SubnetError::Kind::StoreIo, r.error().text()});
  return {};
}

std::expected<void, SubnetError> save_subnet_store(const SubnetStore& store) {
  return save_subnet_store_to(store, perch::subnet_path());
}

const std::vector<SubnetRecord>& subnet_records_iter(const SubnetStore& store) { return store.subnets; }

const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
  for (const auto& r : store.subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace kiv::subnet

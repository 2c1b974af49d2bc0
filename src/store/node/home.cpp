#include "store/node/home.hpp"

#include "store/node/perch.hpp"

namespace kiv::home {

namespace fs = std::filesystem;

std::string HomeSubnetError::text() const {
  if (kind == Kind::NotMember)
    return "not a member of subnet '" + name + "' \xE2\x80\x94 cannot home an endpoint there";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "this node holds " + std::to_string(names.size()) + " subnets (" + joined +
         ") \xE2\x80\x94 pass --subnet <name> (home is assigned at creation, no guessing)";
}

std::expected<std::optional<std::string>, HomeSubnetError> pick_home_subnet(const subnet::SubnetStore& store,
                                                                            std::optional<std::string_view> requested) {
  if (requested) {
    if (subnet::find_subnet(store, *requested)) return std::string(*requested);
    return std::unexpected(HomeSubnetError{HomeSubnetError::Kind::NotMember, std::string(*requested), {}});
  }
  const auto& subnets = subnet::subnet_records_iter(store);
  if (subnets.empty()) return std::nullopt;
  if (subnets.size() == 1) return subnets.front().name;
  HomeSubnetError e{HomeSubnetError::Kind::Ambiguous, {}, {}};
  for (const auto& r : subnets) e.names.push_back(r.name);
  return std::unexpected(std::move(e));
}

std::optional<std::string> parent_home_subnet(std::string_view id, const fs::path& root) {
  auto kind = perch::classify_id(id);
  if (!perch::is_nested_kind(kind)) return std::nullopt;
  auto base = perch::base_id(id, kind);
  if (!base) return std::nullopt;
  auto dir = perch::perch_dir_in(root, *base);
  if (!dir) return std::nullopt;
  auto record = info::read_info_json(*dir);
  if (!record) return std::nullopt;
  return record->home_subnet;
}

std::optional<std::string> resolve_subnet_for(std::string_view id, std::optional<std::string_view> explicit_subnet,
                                              const fs::path& root) {
  if (explicit_subnet) return std::string(*explicit_subnet);
  return parent_home_subnet(id, root);
}

void insert_first_member(std::map<std::string, std::vector<std::string>>& sync_subnets, std::string_view id,
                         std::string_view subnet) {
  sync_subnets.try_emplace(std::string(id), std::vector<std::string>{std::string(subnet)});
}

std::expected<bool, HomeSubnetError> settle_new_record(info::InfoJson& record,
                                                       const std::optional<info::InfoJson>& previous,
                                                       const subnet::SubnetStore& store,
                                                       visibility::VisibilityStore& vis,
                                                       std::optional<std::string_view> requested,
                                                       std::optional<std::string_view> adapter) {
  auto assign = [&](const std::optional<std::string>& home) {
    if (!home) return false;
    record.home_subnet = *home;
    insert_first_member(vis.sync_subnets, record.id, *home);
    return true;
  };
  if (previous) {
    record.home_subnet = previous->home_subnet;
    record.resources = previous->resources;
    record.auto_suspend_after_ms = previous->auto_suspend_after_ms;
    record.adapter = adapter ? std::optional<std::string>(*adapter) : previous->adapter;
    if (record.home_subnet) return false;
    auto picked = pick_home_subnet(store, requested);
    return picked && assign(*picked);
  }
  record.adapter = adapter ? std::optional<std::string>(*adapter) : std::nullopt;
  auto picked = pick_home_subnet(store, requested);
  if (!picked) return std::unexpected(picked.error());
  return assign(*picked);
}

std::vector<std::string> adopt_unhomed_endpoints(const fs::path& root, const std::vector<subnet::SubnetRecord>& subnets,
                                                 visibility::VisibilityStore& vis) {
  std::vector<std::string> adopted;
  if (subnets.size() != 1) return adopted;
  const std::string& only = subnets.front().name;
  for (const auto& id : perch::list_perch_ids(root)) {
    auto dir = perch::perch_dir_in(root, id);
    if (!dir) continue;
    auto record = info::read_info_json(*dir);
    if (!record || record->home_subnet) continue;
    // Set only while still unset inside the lock: a home written meanwhile
    // by another process stays.
    auto set = info::modify_info_locked(*dir, [&](info::InfoJson& r) {
      if (r.home_subnet) return false;
      r.home_subnet = only;
      return true;
    });
    if (!set || !*set) continue;
    insert_first_member(vis.sync_subnets, id, only);
    adopted.push_back(id);
  }
  return adopted;
}

}  // namespace kiv::home

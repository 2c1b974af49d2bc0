// Home subnets: the one subnet of the node in which an endpoint lives, in the
// `home_subnet` field of its record.
//
// The home is assigned once, when the endpoint's record is first made, and
// never guessed: no subnet leaves the endpoint unhomed, exactly one is the
// home, several need the caller to name one. Companions and workers take
// their parent's home. Endpoints made while the node had no subnet are
// adopted into its subnet once it has exactly one. Each new home is also
// noted as the endpoint's first sync subnet. The visibility store is changed
// in memory only; the caller saves it. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/endpoint/info.hpp"
#include "store/node/subnet.hpp"
#include "store/node/visibility.hpp"

namespace kiv::home {

struct HomeSubnetError {
  enum class Kind { NotMember, Ambiguous };
  Kind kind = Kind::NotMember;
  std::string name;                // NotMember: the requested name
  std::vector<std::string> names;  // Ambiguous: every subnet, in store order

  std::string text() const;
};

// The home for a new endpoint: the requested subnet when the node holds it;
// without a request none, the only subnet, or Ambiguous.
std::expected<std::optional<std::string>, HomeSubnetError> pick_home_subnet(const subnet::SubnetStore& store,
                                                                            std::optional<std::string_view> requested);
// The home of a nested id's base endpoint (its record under `root`); none for
// a plain id or when there is no readable record.
std::optional<std::string> parent_home_subnet(std::string_view id, const std::filesystem::path& root);
// The explicit subnet when given, else `parent_home_subnet`.
std::optional<std::string> resolve_subnet_for(std::string_view id, std::optional<std::string_view> explicit_subnet,
                                              const std::filesystem::path& root);

// Fills a new record's carried-over fields and its home. True when a home was
// assigned now (the caller writes the record and saves the visibility
// store). A home once assigned is carried over and a request is then ignored.
std::expected<bool, HomeSubnetError> settle_new_record(info::InfoJson& record,
                                                       const std::optional<info::InfoJson>& previous,
                                                       const subnet::SubnetStore& store,
                                                       visibility::VisibilityStore& vis,
                                                       std::optional<std::string_view> requested,
                                                       std::optional<std::string_view> adapter);

// Gives every unhomed top-level endpoint under `root` the node's only
// subnet, each record changed under its own lock (a home set meanwhile by
// another process is kept). Returns the adopted ids; with other than exactly
// one subnet, none.
std::vector<std::string> adopt_unhomed_endpoints(const std::filesystem::path& root,
                                                 const std::vector<subnet::SubnetRecord>& subnets,
                                                 visibility::VisibilityStore& vis);

// Sets the endpoint's sync list to [subnet] unless it has one already. Takes
// the map itself, so that the visibility store's `sync_subnets` and a
// caller's list of adoptions are served alike.
void insert_first_member(std::map<std::string, std::vector<std::string>>& sync_subnets, std::string_view id,
                         std::string_view subnet);

}  // namespace kiv::home

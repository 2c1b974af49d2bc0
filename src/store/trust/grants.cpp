#include "store/trust/grants.hpp"

#include <algorithm>

#include "base/record.hpp"
#include "store/trust/access_file.hpp"
#include "store/node/perch.hpp"

namespace kiv::rec {

using kiv::grants::GrantRow;
using kiv::grants::GrantStore;

template <>
struct Record<GrantRow> {
  static constexpr std::string_view name = "GrantRow";
  static constexpr auto fields =
      std::tuple{field("capability", &GrantRow::capability), field("agent", &GrantRow::agent),
                 field("node", &GrantRow::node), field("qualifier", &GrantRow::qualifier)};
};
template <>
struct Record<GrantStore> {
  static constexpr std::string_view name = "GrantStore";
  static constexpr auto fields = std::tuple{field("rows", &GrantStore::rows).or_default()};
};

}  // namespace kiv::rec

namespace kiv::grants {
namespace {

namespace fs = std::filesystem;

auto same_row(std::string_view capability, std::string_view agent, std::string_view node,
              std::optional<std::string_view> qualifier) {
  return [=](const GrantRow& r) {
    const auto q = r.qualifier ? std::optional<std::string_view>(*r.qualifier) : std::nullopt;
    return r.capability == capability && r.agent == agent && r.node == node && q == qualifier;
  };
}

std::expected<GrantStore, std::string> parse(std::string_view text) {
  auto store = rec::read<GrantStore>(text);
  if (!store) return std::unexpected(store.error().text());
  return std::move(*store);
}

}  // namespace

bool has_grant(const GrantStore& store, std::string_view capability, std::string_view agent, std::string_view node,
               std::optional<std::string_view> qualifier) {
  return std::ranges::any_of(store.rows, same_row(capability, agent, node, qualifier));
}

void add_grant(GrantStore& store, std::string_view capability, std::string_view agent, std::string_view node,
               std::optional<std::string_view> qualifier) {
  if (has_grant(store, capability, agent, node, qualifier)) return;
  store.rows.push_back({std::string(capability), std::string(agent), std::string(node),
                        qualifier ? std::optional<std::string>(*qualifier) : std::nullopt});
}

bool remove_grant(GrantStore& store, std::string_view capability, std::string_view agent, std::string_view node,
                  std::optional<std::string_view> qualifier) {
  return std::erase_if(store.rows, same_row(capability, agent, node, qualifier)) > 0;
}

std::span<const GrantRow> grant_rows_iter(const GrantStore& store) { return store.rows; }

fs::path grants_path() { return perch::grants_path(); }

GrantStore load_grant_store_from(const fs::path& path) { return access::load_ledger(path, &parse); }
GrantStore load_grant_store() { return load_grant_store_from(grants_path()); }

std::expected<void, Error> save_grant_store_to(const GrantStore& store, const fs::path& path) {
  if (auto written = access::replace_document(path, rec::write_pretty(store)); !written)
    return std::unexpected(Error{written.error()});
  return {};
}

std::expected<void, Error> save_grant_store(const GrantStore& store) { return save_grant_store_to(store, grants_path()); }

std::expected<bool, Error> update_grant_store_at(const fs::path& path, const std::function<bool(GrantStore&)>& change) {
  auto lock = access::lock_document(path);
  if (!lock) return std::unexpected(Error{lock.error()});
  auto store = load_grant_store_from(path);
  if (!change(store)) return false;
  if (auto saved = save_grant_store_to(store, path); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, Error> update_grant_store(const std::function<bool(GrantStore&)>& change) {
  return update_grant_store_at(grants_path(), change);
}

}  // namespace kiv::grants

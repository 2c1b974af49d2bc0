#include "store/node/seal.hpp"

#include <algorithm>
#include <utility>

#include "platform/homedir.hpp"
#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::seal {

SealStore load_seal_store_from(const std::filesystem::path& path) { return storedoc::load<SealStore>(path); }

SealStore load_seal_store() { return load_seal_store_from(perch::seals_path()); }

std::expected<void, Error> save_seal_store_to(const SealStore& store, const std::filesystem::path& path) {
  return storedoc::save(store, path);
}

std::expected<void, Error> save_seal_store(const SealStore& store) {
  return save_seal_store_to(store, perch::seals_path());
}

std::expected<flock::LockFile, Error> lock_seal_stores() {
  std::filesystem::path lock = perch::seals_path();
  if (auto made = homedir::create_dirs(lock.parent_path()); !made) return std::unexpected(made.error());
  lock += ".lock";
  return flock::lock_path(lock);
}

const SealRecord* find_seal(const SealStore& store, std::string_view token) {
  auto it = std::ranges::find(store.records, token, &SealRecord::token);
  return it == store.records.end() ? nullptr : &*it;
}

SealInsertOutcome insert_seal(SealStore& store, SealRecord record) {
  if (const SealRecord* held = find_seal(store, record.token)) {
    return *held == record ? SealInsertOutcome::Identical : SealInsertOutcome::Differs;
  }
  store.records.push_back(std::move(record));
  return SealInsertOutcome::Added;
}

std::optional<addr::Address> seal_minter_address(const SealRecord& record) {
  auto a = addr::parse_address(record.minter);
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::optional<std::string> seal_minter_subnet(const SealRecord& record) {
  auto a = seal_minter_address(record);
  return a ? std::move(a->subnet) : std::nullopt;
}

}  // namespace kiv::seal

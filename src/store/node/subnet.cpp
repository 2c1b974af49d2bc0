#include "store/node/subnet.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/encoding.hpp"
#include "proto/identity.hpp"
#include "store/mechanics/storedoc.hpp"
#include "store/node/perch.hpp"

namespace kiv::subnet {
namespace {

SubnetError refusal(SubnetError::Kind kind, std::string_view value) { return SubnetError{kind, std::string(value)}; }

SubnetRecord* find_mut(SubnetStore& store, std::string_view name) {
  for (auto& r : store.subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The checks creating and joining share; the first refusal wins.
std::expected<void, SubnetError> check_new_name(const SubnetStore& store, std::string_view name) {
  if (name.find(':') != std::string_view::npos) return std::unexpected(refusal(SubnetError::Kind::ReservedName, name));
  if (find_subnet(store, name)) return std::unexpected(refusal(SubnetError::Kind::AlreadyExists, name));
  return {};
}

std::optional<Seed> decode_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decode_seed_hex(*text);
}

}  // namespace

std::string SubnetError::text() const {
  switch (kind) {
    case Kind::AlreadyExists: return "subnet already exists: " + value;
    case Kind::NotFound: return "subnet not found: " + value;
    case Kind::StoreIo: return "subnet store io: " + value;
    case Kind::ReservedName: return "subnet name may not contain ':' (reserved): " + value;
  }
  return value;
}

SubnetStore load_subnet_store_from(const std::filesystem::path& path) {
  // A value the reader would quote may be a seed.
  return storedoc::load_holding_secrets<SubnetStore>(path);
}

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

bool remove_subnet(SubnetStore& store, std::string_view name) {
  return std::erase_if(store.subnets, [&](const SubnetRecord& r) { return r.name == name; }) > 0;
}

std::expected<bool, SubnetError> update_subnet_store_at(const std::filesystem::path& path, const SubnetChange& change) {
  auto lock = storedoc::lock_document(path);
  if (!lock) return std::unexpected(refusal(SubnetError::Kind::StoreIo, lock.error().text()));
  SubnetStore store = load_subnet_store_from(path);
  auto changed = change(store);
  if (!changed || !*changed) return changed;
  if (auto saved = save_subnet_store_to(store, path); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, SubnetError> update_subnet_store(const SubnetChange& change) {
  return update_subnet_store_at(perch::subnet_path(), change);
}

std::expected<SubnetRecord, SubnetError> create_subnet(SubnetStore& store, std::string_view name, Mode mode) {
  if (auto ok = check_new_name(store, name); !ok) return std::unexpected(ok.error());
  const Seed member = generate_seed();
  const Seed admin = generate_seed();
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = encode_seed_hex(member);
  r.epoch = 1;
  r.admin_seed_hex = encode_seed_hex(admin);
  r.mode = mode;
  r.created = now_secs_text();
  store.subnets.push_back(r);
  return r;
}

std::expected<SubnetRecord, SubnetError> add_joined_subnet(SubnetStore& store, std::string_view name,
                                                           const Seed& member_seed, std::uint64_t epoch,
                                                           const std::optional<Seed>& admin_seed,
                                                           std::optional<Mode> mode) {
  if (auto ok = check_new_name(store, name); !ok) return std::unexpected(ok.error());
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = encode_seed_hex(member_seed);
  r.epoch = epoch;
  if (admin_seed) r.admin_seed_hex = encode_seed_hex(*admin_seed);
  r.mode = mode;
  r.created = now_secs_text();
  store.subnets.push_back(r);
  return r;
}

std::expected<SubnetRecord, SubnetError> rotate_subnet_seed(SubnetStore& store, std::string_view name,
                                                            const std::optional<Seed>& new_admin_seed) {
  SubnetRecord* r = find_mut(store, name);
  if (!r) return std::unexpected(refusal(SubnetError::Kind::NotFound, name));
  if (r->epoch == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(refusal(SubnetError::Kind::StoreIo, "epoch exhausted for " + std::string(name)));
  r->prev_seed_hex = std::move(r->seed_hex);
  r->seed_hex = encode_seed_hex(generate_seed());
  if (new_admin_seed) r->admin_seed_hex = encode_seed_hex(*new_admin_seed);
  r->epoch += 1;
  return *r;
}

std::expected<bool, SubnetError> apply_seed_rotation(SubnetStore& store, std::string_view name, const Seed& seed,
                                                     std::uint64_t epoch) {
  SubnetRecord* r = find_mut(store, name);
  if (!r) return std::unexpected(refusal(SubnetError::Kind::NotFound, name));
  if (epoch <= r->epoch) return false;
  r->prev_seed_hex = std::move(r->seed_hex);
  r->seed_hex = encode_seed_hex(seed);
  r->epoch = epoch;
  return true;
}

std::expected<bool, SubnetError> apply_admin_seed(SubnetStore& store, std::string_view name, const Seed& seed,
                                                  std::uint64_t epoch) {
  SubnetRecord* r = find_mut(store, name);
  if (!r) return std::unexpected(refusal(SubnetError::Kind::NotFound, name));
  if (epoch < r->epoch) return false;
  std::string text = encode_seed_hex(seed);
  if (r->admin_seed_hex == text) return false;
  r->admin_seed_hex = std::move(text);
  return true;
}

std::optional<Seed> current_seed(const SubnetRecord& record) { return decode_seed_hex(record.seed_hex); }

std::optional<PreviousSeed> previous_seed(const SubnetRecord& record) {
  if (record.epoch == 0) return std::nullopt;
  auto seed = decode_optional(record.prev_seed_hex);
  if (!seed) return std::nullopt;
  return PreviousSeed{*seed, record.epoch - 1};
}

std::optional<Seed> admin_seed(const SubnetRecord& record) { return decode_optional(record.admin_seed_hex); }

Seed generate_seed() {
  // The key is only a source of fresh secret bytes; it is dropped here.
  const auto secret = identity::secret_key_bytes(identity::generate_signing_key());
  Seed seed{};
  std::copy_n(secret.begin(), kSeedBytes, seed.begin());
  return seed;
}

std::string encode_seed_hex(const Seed& seed) {
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

std::optional<Seed> decode_seed_hex(std::string_view text) {
  if (text.size() != 2 * kSeedBytes) return std::nullopt;
  auto bytes = enc::hex_decode(text);
  if (!bytes || bytes->size() != kSeedBytes) return std::nullopt;
  Seed seed{};
  std::copy_n(bytes->begin(), kSeedBytes, seed.begin());
  return seed;
}

std::expected<bool, SubnetError> note_declared_mode(SubnetStore& store, std::string_view name, Mode mode,
                                                    std::uint64_t now_ms) {
  SubnetRecord* r = find_mut(store, name);
  if (!r) return std::unexpected(refusal(SubnetError::Kind::NotFound, name));
  std::optional<DeclaredSeen> pending;
  if (r->mode != mode) pending = DeclaredSeen{mode, now_ms};
  const bool changed = pending != r->declared_seen;
  r->declared_seen = pending;
  return changed;
}

std::expected<std::optional<Mode>, SubnetError> adopt_declared_mode(SubnetStore& store, std::string_view name) {
  SubnetRecord* r = find_mut(store, name);
  if (!r) return std::unexpected(refusal(SubnetError::Kind::NotFound, name));
  auto pending = std::exchange(r->declared_seen, std::nullopt);
  if (!pending) return std::nullopt;
  r->mode = pending->mode;
  return pending->mode;
}

std::string now_secs_text() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace kiv::subnet

#include "store/node/seal.hpp"

#include <algorithm>
#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "platform/homedir.hpp"
#include "proto/identity.hpp"
#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::seal {

std::string SealError::text() const {
  switch (kind) {
    case Kind::EmptyContent: return "refusing to seal empty content";
    case Kind::BadMinter: return "minter must be fully qualified subnet:endpoint@node (" + reason + ")";
  }
  return reason;
}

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

bool is_seal_token(std::string_view text) {
  return text.size() >= 8 && text.size() <= kSealTokenLength &&
         std::ranges::all_of(text, [](char c) { return kSealTokenAlphabet.find(c) != std::string_view::npos; });
}

std::string content_hash_hex(std::string_view content) {
  const crypto::Sha256Digest digest = crypto::sha256(crypto::bytes_of(content));
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string fido2_payload(std::string_view content_hash, std::string_view minter, std::uint64_t minted_at) {
  std::string out;
  for (std::string_view line : {crypto::kSealSigningLabel, content_hash, minter}) {
    out += line;
    out += '\n';
  }
  out += std::to_string(minted_at);
  out += '\n';
  return out;
}

std::string new_seal_token() {
  // 240 is the largest multiple of 30 in a byte: bytes from it up are skipped
  // so that every character is equally likely.
  constexpr unsigned kUnbiased = 240;
  static_assert(kUnbiased % kSealTokenAlphabet.size() == 0 && kUnbiased + kSealTokenAlphabet.size() > 256);
  std::string token;
  token.reserve(kSealTokenLength);
  while (token.size() < kSealTokenLength) {
    crypto::Ed25519Seed batch = identity::secret_key_bytes(identity::generate_signing_key());
    for (std::uint8_t b : batch) {
      if (token.size() == kSealTokenLength) break;
      if (b >= kUnbiased) continue;
      token += kSealTokenAlphabet[b % kSealTokenAlphabet.size()];
    }
    crypto::wipe(batch);
  }
  return token;
}

std::expected<SealRecord, SealError> mint_seal_record(SealStore& store, std::string_view content,
                                                      std::string_view minter, std::string_view ceremony_kind,
                                                      std::uint64_t minted_at,
                                                      std::optional<std::string> signature_hex) {
  if (content.empty()) return std::unexpected(SealError{SealError::Kind::EmptyContent, {}});
  auto address = addr::parse_address(minter);
  if (!address) return std::unexpected(SealError{SealError::Kind::BadMinter, address.error().text()});
  if (!address->subnet || !address->node)
    return std::unexpected(SealError{SealError::Kind::BadMinter, "a qualifier is missing"});
  std::string token = new_seal_token();
  while (find_seal(store, token)) token = new_seal_token();
  SealRecord record{std::move(token), content_hash_hex(content), std::string(minter), minted_at,
                    std::string(ceremony_kind), std::move(signature_hex)};
  insert_seal(store, record);
  return record;
}

std::expected<SealRecord, SealError> mint_seal(SealStore& store, std::string_view content, std::string_view minter,
                                               std::string_view ceremony_kind, std::uint64_t minted_at) {
  return mint_seal_record(store, content, minter, ceremony_kind, minted_at, std::nullopt);
}

std::expected<SealRecord, SealError> mint_fido2_seal(SealStore& store, std::string_view content,
                                                     std::string_view minter, std::uint64_t minted_at,
                                                     std::string signature_hex) {
  return mint_seal_record(store, content, minter, "fido2", minted_at, std::move(signature_hex));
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

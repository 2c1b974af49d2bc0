#include "proto/identity.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.hpp"

namespace kiv::identity {

std::string IdentityError::text() const {
  switch (kind) {
    case Kind::InvalidHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::InvalidKey: return "invalid ed25519 public key";
  }
  return {};
}

SigningKey generate_signing_key() { return SigningKey::generate(); }

SigningKey signing_key_from_bytes(const crypto::Ed25519Seed& seed) { return SigningKey(seed); }

crypto::Ed25519Seed secret_key_bytes(const SigningKey& key) { return key.seed(); }

VerifyingKey verifying_key(const SigningKey& key) { return VerifyingKey(key.public_key()); }

std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(const KeyBytes& bytes) {
  if (!crypto::ed25519_public_key_valid(bytes)) {
    return std::unexpected(IdentityError{.kind = IdentityError::Kind::InvalidKey});
  }
  return VerifyingKey(bytes);
}

KeyBytes pubkey_bytes(const VerifyingKey& key) { return key.bytes(); }

std::string pubkey_hex(const VerifyingKey& key) {
  return enc::hex_encode(enc::Bytes(key.bytes().begin(), key.bytes().end()));
}

std::expected<VerifyingKey, IdentityError> parse_pubkey_hex(std::string_view text) {
  // Every decoding failure (odd length, a character outside 0-9 A-F a-f) is InvalidHex.
  const auto decoded = enc::hex_decode(text);
  if (!decoded) return std::unexpected(IdentityError{.kind = IdentityError::Kind::InvalidHex});
  if (decoded->size() != kKeyBytes) {
    return std::unexpected(IdentityError{.kind = IdentityError::Kind::BadLength, .got = decoded->size()});
  }
  KeyBytes bytes;
  std::ranges::copy(*decoded, bytes.begin());
  return verifying_key_from_bytes(bytes);
}

}  // namespace kiv::identity

// Node identity keys: Ed25519 key pairs and their 64-digit hex text form.
//
// A node is identified by its Ed25519 verifying key; written as 64 lower-case
// hexadecimal digits it is the node's id in addresses, registries and records.
// A VerifyingKey always holds a valid point (parsing and conversion check it);
// a SigningKey is the secret seed with its derived public key, wiped from
// memory when destroyed. Signing and verifying go through base/crypto. Pure
// functions apart from key generation; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace kiv::identity {

inline constexpr std::size_t kKeyBytes = crypto::kEd25519PublicKeyBytes;
using KeyBytes = crypto::Ed25519PublicKey;
using SigningKey = crypto::Ed25519Keypair;

struct IdentityError {
  enum class Kind { InvalidHex, BadLength, InvalidKey };
  Kind kind = Kind::InvalidHex;
  std::size_t expected = kKeyBytes;  // BadLength
  std::size_t got = 0;               // BadLength: the number of decoded bytes

  std::string text() const;
  bool operator==(const IdentityError&) const = default;
};

class VerifyingKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  bool operator==(const VerifyingKey&) const = default;

 private:
  explicit VerifyingKey(const KeyBytes& b) : bytes_(b) {}
  friend VerifyingKey verifying_key(const SigningKey& key);
  friend std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(const KeyBytes& bytes);
  KeyBytes bytes_;
};

// A new key from the operating system's secure random source.
SigningKey generate_signing_key();
SigningKey signing_key_from_bytes(const crypto::Ed25519Seed& seed);
crypto::Ed25519Seed secret_key_bytes(const SigningKey& key);

VerifyingKey verifying_key(const SigningKey& key);
// InvalidKey unless the bytes encode a valid Ed25519 public key.
std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(const KeyBytes& bytes);
KeyBytes pubkey_bytes(const VerifyingKey& key);

// The node id text: 64 lower-case hex digits.
std::string pubkey_hex(const VerifyingKey& key);
// Accepts hex digits of either case, nothing else (no trimming). Odd length or
// a non-hex character: InvalidHex; not 32 bytes: BadLength; not a valid key:
// InvalidKey.
std::expected<VerifyingKey, IdentityError> parse_pubkey_hex(std::string_view text);

}  // namespace kiv::identity

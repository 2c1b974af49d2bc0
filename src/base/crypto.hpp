// Cryptographic primitives of kiv, in one small wrapper over libsodium.
//
// Every use of a hash, a signature, a random source or a secret comparison
// goes through here, so the choice of library stays in one place, and so does
// every fixed label that peers must agree on. The library is initialised
// lazily, on the first call that needs it, never at program start. All
// functions are safe to call from any thread. A failure of the library itself
// (it cannot initialise, or it refuses a well-formed call) is a programming
// fault and throws std::logic_error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::crypto {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kSha256Bytes = 32;

// The first line of every text a platform authenticator signs for a seal: it
// names the scheme and its version. Every node rebuilds that text to check a
// seal's signature, so the value never changes once seals exist; a new scheme
// gets a new label.
inline constexpr std::string_view kSealSigningLabel = "kiv-seal-fido2-v1";

using ByteView = std::span<const std::uint8_t>;
using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedBytes>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

// The bytes of a text, for the functions below.
inline ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An Ed25519 key pair (RFC 8032): the 32-byte secret seed and the public key
// derived from it. The seed is wiped from memory when the pair is destroyed.
class Ed25519Keypair {
 public:
  explicit Ed25519Keypair(const Ed25519Seed& seed);
  ~Ed25519Keypair();
  Ed25519Keypair(const Ed25519Keypair&) = default;
  Ed25519Keypair& operator=(const Ed25519Keypair&) = default;

  // A pair from a fresh seed of the operating system's secure random source.
  static Ed25519Keypair generate();

  const Ed25519Seed& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }

 private:
  Ed25519Seed seed_;
  Ed25519PublicKey public_key_;
};

// The detached signature of `message`.
Ed25519Signature ed25519_sign(const Ed25519Keypair& key, ByteView message);
// True when `signature` is a valid signature of `message` under `key`
// (canonical signatures only; small-order keys never verify).
bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature);
// True when the 32 bytes are the canonical encoding of a point on the curve in
// its prime-order subgroup (every key made by Ed25519 key generation is);
// small-order and non-canonical encodings are refused.
bool ed25519_public_key_valid(const Ed25519PublicKey& key);

Sha256Digest sha256(ByteView data);

// SHA-256 over data that comes in chunks (a large file read a bit at a time), the
// same digest as `sha256` of the chunks joined. One thread at a time.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  // The digest; the hasher is spent afterwards.
  Sha256Digest finish();

 private:
  alignas(16) std::array<std::uint8_t, 128> state_{};  // libsodium's state, opaque here
};

// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// Compares in time that depends only on the lengths. False when they differ.
bool equal_ct(ByteView a, ByteView b);

// Overwrites `secret` with zeros in a way the compiler does not remove.
void wipe(std::span<std::uint8_t> secret);

}  // namespace kiv::crypto

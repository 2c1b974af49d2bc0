#include "base/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace kiv::crypto {

namespace {

static_assert(kEd25519SeedBytes == crypto_sign_SEEDBYTES);
static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);
static_assert(kSha256Bytes == crypto_hash_sha256_BYTES);
static_assert(kEd25519PublicKeyBytes == crypto_core_ed25519_BYTES);

// libsodium picks its implementations and opens its random source once; done
// on first use so that start-up does not pay for it.
void ensure_init() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::logic_error("libsodium failed to initialise");
}

void require(int rc, const char* what) {
  if (rc != 0) throw std::logic_error(what);
}

}  // namespace

Ed25519Keypair::Ed25519Keypair(const Ed25519Seed& seed) : seed_(seed) {
  ensure_init();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  require(crypto_sign_seed_keypair(public_key_.data(), sk.data(), seed_.data()), "ed25519 seed keypair");
  wipe(sk);
}

Ed25519Keypair::~Ed25519Keypair() { wipe(seed_); }

Ed25519Keypair Ed25519Keypair::generate() {
  Ed25519Seed seed;
  random_bytes(seed);
  Ed25519Keypair pair(seed);
  wipe(seed);
  return pair;
}

Ed25519Signature ed25519_sign(const Ed25519Keypair& key, ByteView message) {
  ensure_init();
  // libsodium's secret key is the seed followed by the public key.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::copy(key.seed().begin(), key.seed().end(), sk.begin());
  std::copy(key.public_key().begin(), key.public_key().end(), sk.begin() + kEd25519SeedBytes);
  Ed25519Signature sig;
  const int rc = crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  wipe(sk);
  require(rc, "ed25519 sign");
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
  ensure_init();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_public_key_valid(const Ed25519PublicKey& key) {
  ensure_init();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

Sha256Digest sha256(ByteView data) {
  ensure_init();
  Sha256Digest out;
  require(crypto_hash_sha256(out.data(), data.data(), data.size()), "sha256");
  return out;
}

static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(std::array<std::uint8_t, 128>));
static_assert(alignof(crypto_hash_sha256_state) <= 16);

Sha256::Sha256() {
  ensure_init();
  require(crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data())), "sha256 init");
}

void Sha256::update(ByteView data) {
  require(crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), data.data(),
                                    data.size()),
          "sha256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  require(crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), out.data()),
          "sha256 final");
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_init();
  randombytes_buf(out.data(), out.size());
}

bool equal_ct(ByteView a, ByteView b) {
  ensure_init();
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe(std::span<std::uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

}  // namespace kiv::crypto

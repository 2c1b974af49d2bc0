#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  EXPECT_EQ(hex.size(), 2 * N);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, TEST 1 (empty message).
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe24655141438e7a100b";

TEST(Ed25519, Rfc8032TestVector1) {
  const Ed25519Keypair key(from_hex<32>(kRfcSeed));
  EXPECT_EQ(key.public_key(), from_hex<32>(kRfcPublic));
  const Ed25519Signature sig = ed25519_sign(key, {});
  EXPECT_EQ(sig, from_hex<64>(kRfcSignature));
  EXPECT_TRUE(ed25519_verify(key.public_key(), {}, sig));
}

TEST(Ed25519, VerifyRefusesChangedMessageSignatureOrKey) {
  const auto key = Ed25519Keypair::generate();
  const auto other = Ed25519Keypair::generate();
  EXPECT_NE(key.public_key(), other.public_key());
  const auto sig = ed25519_sign(key, bytes_of("hello"));
  EXPECT_TRUE(ed25519_verify(key.public_key(), bytes_of("hello"), sig));
  EXPECT_FALSE(ed25519_verify(key.public_key(), bytes_of("hellO"), sig));
  EXPECT_FALSE(ed25519_verify(other.public_key(), bytes_of("hello"), sig));
  auto bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key.public_key(), bytes_of("hello"), bad));
}

TEST(Ed25519, PublicKeyValidation) {
  EXPECT_TRUE(ed25519_public_key_valid(from_hex<32>(kRfcPublic)));
  EXPECT_TRUE(ed25519_public_key_valid(Ed25519Keypair::generate().public_key()));
  Ed25519PublicKey not_on_curve{};
  not_on_curve[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(ed25519_public_key_valid(not_on_curve));
  Ed25519PublicKey identity{};
  identity[0] = 1;  // the neutral point: on the curve but of small order
  EXPECT_FALSE(ed25519_public_key_valid(identity));
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256(bytes_of("abc")),
            from_hex<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sha256({}), from_hex<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Sha256, ChunksGiveTheDigestOfTheWhole) {
  std::string whole;
  for (int i = 0; i < 1000; ++i) whole += std::to_string(i * 7919) + ",";
  // Cuts on and off the 64-byte block boundary, an empty chunk included.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                          whole.size()}) {
    Sha256 hasher;
    hasher.update(bytes_of(std::string_view(whole).substr(0, cut)));
    hasher.update(bytes_of(std::string_view(whole).substr(cut)));
    EXPECT_EQ(hasher.finish(), sha256(bytes_of(whole))) << cut;
  }
  EXPECT_EQ(Sha256().finish(), sha256({}));
}

TEST(Random, FillsTheBuffer) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

TEST(EqualCt, ComparesContentAndLength) {
  EXPECT_TRUE(equal_ct(bytes_of("secret"), bytes_of("secret")));
  EXPECT_FALSE(equal_ct(bytes_of("secret"), bytes_of("secreT")));
  EXPECT_FALSE(equal_ct(bytes_of("secret"), bytes_of("secre")));
  EXPECT_TRUE(equal_ct({}, {}));
}

TEST(Wipe, ZeroesTheBytes) {
  std::array<std::uint8_t, 4> s = {1, 2, 3, 4};
  wipe(s);
  EXPECT_EQ(s, (std::array<std::uint8_t, 4>{}));
}

// The label starts a line of the text an authenticator signs; peers rebuild
// that text, so the label stays one line of printable ASCII (its value is
// pinned with the seal payload's golden file).
TEST(Labels, SealSigningLabelIsOneLineOfAscii) {
  EXPECT_FALSE(kSealSigningLabel.empty());
  for (char c : kSealSigningLabel) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
}

}  // namespace
}  // namespace kiv::crypto

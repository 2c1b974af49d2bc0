#include "proto/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::identity {
namespace {

// RFC 8032, section 7.1, TEST 1.
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Identity, ParsesAndFormatsNodeIds) {
  const auto key = parse_pubkey_hex(kRfcPublic);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(pubkey_hex(*key), kRfcPublic);
  EXPECT_EQ(pubkey_bytes(*key)[0], 0xd7);

  std::string upper(kRfcPublic);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto from_upper = parse_pubkey_hex(upper);
  ASSERT_TRUE(from_upper);
  EXPECT_EQ(*from_upper, *key);
  EXPECT_EQ(pubkey_hex(*from_upper), kRfcPublic);  // parse and format normalise case
}

struct RefusalCase {
  std::string text;
  std::string message;
};

TEST(Identity, RefusesBadNodeIds) {
  std::string bad_digit(kRfcPublic);
  bad_digit[40] = 'g';
  std::string leading_space = " " + std::string(kRfcPublic.substr(1));
  const std::vector<RefusalCase> cases = {
      {"", "bad length: expected 32 bytes, got 0"},
      {std::string(63, 'a'), "invalid hex"},
      {std::string(66, 'a'), "bad length: expected 32 bytes, got 33"},
      {"abcd", "bad length: expected 32 bytes, got 2"},
      {bad_digit, "invalid hex"},
      {"x" + std::string(kRfcPublic.substr(1)), "invalid hex"},
      {leading_space, "invalid hex"},
      {std::string(kRfcPublic) + "\n", "invalid hex"},              // odd length: no trimming
      {"02" + std::string(62, '0'), "invalid ed25519 public key"},  // y = 2 is not on the curve
      {"01" + std::string(62, '0'), "invalid ed25519 public key"},  // the neutral point, of small order
  };
  for (const auto& c : cases) {
    const auto r = parse_pubkey_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
  EXPECT_EQ(parse_pubkey_hex("abcd").error(),
            (IdentityError{.kind = IdentityError::Kind::BadLength, .got = 2}));
}

TEST(Identity, SigningKeysRoundTripThroughTheirSeed) {
  const SigningKey key = generate_signing_key();
  const SigningKey again = signing_key_from_bytes(secret_key_bytes(key));
  EXPECT_EQ(verifying_key(again), verifying_key(key));
  EXPECT_NE(verifying_key(generate_signing_key()), verifying_key(key));

  const auto parsed = parse_pubkey_hex(pubkey_hex(verifying_key(key)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, verifying_key(key));
}

TEST(Identity, BytesConvertBothWays) {
  const SigningKey key = generate_signing_key();
  const auto vk = verifying_key_from_bytes(pubkey_bytes(verifying_key(key)));
  ASSERT_TRUE(vk);
  EXPECT_EQ(*vk, verifying_key(key));
  KeyBytes off_curve{};
  off_curve[0] = 2;
  EXPECT_EQ(verifying_key_from_bytes(off_curve).error().kind, IdentityError::Kind::InvalidKey);
}

TEST(Identity, SignaturesVerifyUnderTheNodeKey) {
  const SigningKey key = generate_signing_key();
  const auto sig = crypto::ed25519_sign(key, crypto::bytes_of("roster row"));
  EXPECT_TRUE(crypto::ed25519_verify(pubkey_bytes(verifying_key(key)), crypto::bytes_of("roster row"), sig));
}

}  // namespace
}  // namespace kiv::identity

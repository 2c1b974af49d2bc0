#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::siphash {
namespace {

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The reference SipHash-2-4 vectors (key 00 01 .. 0f, message 00 01 .. n-1)
// pin the shared construction; only the round counts differ for 1-3.
TEST(SipHash, MatchesTheSipHash24ReferenceVectors) {
  const uint64_t expected[] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
  };
  const Key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  for (size_t n = 0; n < std::size(expected); ++n) {
    Hasher24 h(key);
    h.write(counting_bytes(n));
    EXPECT_EQ(h.finish(), expected[n]) << "message length " << n;
  }
}

// SipHash-1-3 under the zero key, as CPython 3.11 computes hash(bytes) with
// PYTHONHASHSEED=0 (its hash algorithm is siphash13 with a zeroed key).
TEST(SipHash, Hash13WithZeroKeyMatchesIndependentValues) {
  struct Case {
    std::string input;
    uint64_t expected;
  } cases[] = {
      {"a", 0x407448d2b89b1813},
      {"abc", 0xc03bc3a0042630f2},
      {"hello world", 0xb1b1f2e707e4ac8a},
      {"0123456789abcdef0", 0xf738bb4f30801228},
      {"/home/user/.local/share/kiv-core", 0xfa4bfa5c7d02d69e},
  };
  for (const auto& c : cases) EXPECT_EQ(hash13(c.input), c.expected) << c.input;
}

TEST(SipHash, WritesInPiecesHashTheirConcatenation) {
  const std::string whole = counting_bytes(37);
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    Hasher13 h;
    h.write(whole.substr(0, cut));
    h.write(whole.substr(cut));
    EXPECT_EQ(h.finish(), hash13(whole)) << "cut at " << cut;
  }
}

TEST(SipHash, Hex16IsZeroPaddedLowerCase) {
  EXPECT_EQ(hex16(0), "0000000000000000");
  EXPECT_EQ(hex16(0xABCDEF), "0000000000abcdef");
  EXPECT_EQ(hex16(0xfa4bfa5c7d02d69e), "fa4bfa5c7d02d69e");
}

}  // namespace
}  // namespace kiv::siphash

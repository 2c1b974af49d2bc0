#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::enc {
namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), to_bytes(std::string_view("\x00\xab\xff", 3)));
  EXPECT_EQ(hex_decode("").value(), Bytes{});
  const std::string bytes = all_bytes();
  EXPECT_EQ(as_text(hex_decode(hex_encode(bytes)).value()), bytes);
}

TEST(Hex, RefusesBadText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"x0", "Invalid character 'x' at position 0"},
      {"0 ", "Invalid character ' ' at position 1"},
      {"\n0", "Invalid character '\\n' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  const std::string bytes = all_bytes();
  for (size_t n = 0; n <= 10; ++n) {
    const std::string piece = bytes.substr(250 - n, n);
    const std::string text = b64_encode(piece);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(as_text(b64_decode(text).value()), piece) << text;
  }
  EXPECT_EQ(as_text(b64_decode(b64_encode(bytes)).value()), bytes);
}

TEST(Base64, KnownTexts) {
  EXPECT_EQ(b64_encode(""), "");
  EXPECT_EQ(b64_encode("a"), "YQ==");
  EXPECT_EQ(b64_encode("ab"), "YWI=");
  EXPECT_EQ(b64_encode("abc"), "YWJj");
  EXPECT_EQ(b64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(as_text(b64_decode("YQ==").value()), "a");
  EXPECT_TRUE(b64_decode("").value().empty());
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YWI", "Invalid padding"},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"Y", "Invalid input length: 1"},
      {"YWJjZ", "Invalid input length: 5"},
      {"YQ==\n", "Invalid symbol 10, offset 4."},
      {"YQ== ", "Invalid symbol 32, offset 4."},
      {" YQ==", "Invalid symbol 32, offset 0."},
      {"YW Jj", "Invalid symbol 32, offset 2."},
      {"YQ==YQ==", "Invalid symbol 61, offset 2."},
      {"Y===", "Invalid symbol 61, offset 1."},
      {"=QQQ", "Invalid symbol 61, offset 0."},
      {"YQ=A", "Invalid symbol 61, offset 2."},
      {"YWJj-w==", "Invalid symbol 45, offset 4."},
      {"YQ===", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(Base32, EncodesLowerCaseWithoutPadding) {
  // RFC 4648 section 10, in lower case and without padding.
  EXPECT_EQ(b32_encode(""), "");
  EXPECT_EQ(b32_encode("f"), "my");
  EXPECT_EQ(b32_encode("fo"), "mzxq");
  EXPECT_EQ(b32_encode("foo"), "mzxw6");
  EXPECT_EQ(b32_encode("foob"), "mzxw6yq");
  EXPECT_EQ(b32_encode("fooba"), "mzxw6ytb");
  EXPECT_EQ(b32_encode("foobar"), "mzxw6ytboi");
}

TEST(Base32, DecodesEitherCaseAndRoundTrips) {
  EXPECT_EQ(as_text(b32_decode("MZXW6YTBOI").value()), "foobar");
  EXPECT_EQ(as_text(b32_decode("mzxw6yq").value()), "foob");
  const std::string bytes = all_bytes();
  for (size_t n = 0; n <= 12; ++n) {
    const std::string piece = bytes.substr(200 + n, n);
    EXPECT_EQ(as_text(b32_decode(b32_encode(piece)).value()), piece);
  }
}

TEST(Base32, RefusesBadText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"my======", "Invalid base32 character 61, offset 2."},
      {"mz xq", "Invalid base32 character 32, offset 2."},
      {"m1", "Invalid base32 character 49, offset 1."},
      {"m", "Invalid base32 length: 1"},
      {"mzx", "Invalid base32 length: 3"},
      {"mzxw6y", "Invalid base32 length: 6"},
      {"mz", "Invalid base32 trailing bits"},
      {"mzxr", "Invalid base32 trailing bits"},
  };
  for (const auto& c : cases) {
    auto r = b32_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kiv::enc

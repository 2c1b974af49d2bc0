#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::utf8 {
namespace {

struct DecodeCase {
  std::string bytes;
  char32_t ch;
  std::size_t len;
};

TEST(Utf8, DecodesStrictly) {
  const std::vector<DecodeCase> cases = {
      {"A", U'A', 1},
      {"\u00e9", 0xE9, 2},
      {"\u6f22", 0x6F22, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xff", kReplacement, 1},
      {"\xc0\x80", kReplacement, 1},          // overlong
      {"\xed\xa0\x80", kReplacement, 1},      // surrogate
      {"\xf4\x90\x80\x80", kReplacement, 1},  // past U+10FFFF
      {"\xe6\xbc", kReplacement, 1},          // cut short
      {"\x80", kReplacement, 1},              // stray continuation byte
  };
  for (const auto& c : cases) {
    const Decoded d = decode_at(c.bytes, 0);
    EXPECT_EQ(d.ch, c.ch) << c.bytes;
    EXPECT_EQ(d.len, c.len) << c.bytes;
  }
}

TEST(Utf8, CharCountCountsCharactersAndEachMalformedByte) {
  EXPECT_EQ(utf8::char_count(""), 0u);
  EXPECT_EQ(utf8::char_count("abc"), 3u);
  EXPECT_EQ(utf8::char_count("\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80"), 3u);  // é, a kanji, an emoji
  EXPECT_EQ(utf8::char_count("a\xFF\xFE" "b"), 4u);
  EXPECT_EQ(utf8::char_count("\xE6\xBC"), 2u);  // a cut-off character: two malformed bytes
}

TEST(Utf8, EncodeInvertsDecode) {
  for (const char32_t c : {U'a', char32_t{0x7FF}, char32_t{0x3042}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) {
    const std::string s = encode(c);
    EXPECT_EQ(decode_at(s, 0).ch, c);
    EXPECT_EQ(decode_at(s, 0).len, s.size());
  }
}

TEST(Utf8, AppendAddsTheSameBytesAsEncode) {
  std::string out = "x";
  append(out, 0x1F600);
  append(out, U'y');
  EXPECT_EQ(out, "x\U0001F600y");
}

TEST(Utf8, ValidityCountsOnlyMalformedBytes) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain \u00e9\u6f22\U0001F600"));
  EXPECT_TRUE(is_valid("\ufffd"));  // a literal replacement character is well formed
  for (const char* bad : {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xe6\xbc", "x\x80"}) {
    EXPECT_FALSE(is_valid(bad)) << bad;
  }
}

TEST(Utf8, FirstInvalidNamesTheFirstMalformedByte) {
  EXPECT_EQ(first_invalid(""), std::nullopt);
  EXPECT_EQ(first_invalid("\u00e9\ufffd\U0001F600"), std::nullopt);
  const std::pair<std::string, std::size_t> cases[] = {
      {"\xff", 0}, {"a\xc0\x80", 1}, {"\u00e9\xed\xa0\x80", 2}, {"ab\xe6\xbc", 2}, {"\u6f22x\x80\xff", 4},
  };
  for (const auto& [bytes, at] : cases) EXPECT_EQ(first_invalid(bytes), at) << bytes;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\u3000x y\u00a0\n"), "x y");
  EXPECT_EQ(trim_start("\u2003 x "), "x ");
  EXPECT_EQ(trim("\u200b"), "\u200b");  // zero width space is not white space
  EXPECT_TRUE(is_blank(" \r\n\u2028"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Utf8, Boundaries) {
  const std::string s = "a\u00e9b";
  EXPECT_TRUE(is_boundary(s, 0));
  EXPECT_TRUE(is_boundary(s, 1));
  EXPECT_FALSE(is_boundary(s, 2));
  EXPECT_TRUE(is_boundary(s, 3));
  EXPECT_TRUE(is_boundary(s, 4));
}

}  // namespace
}  // namespace kiv::utf8

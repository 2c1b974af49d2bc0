#include "proto/addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::addr {
namespace {

constexpr std::string_view kAllowedTail =
    " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";

std::string bad_char(std::string_view shown, std::size_t pos) {
  return "endpoint id has a disallowed character " + std::string(shown) + " at position " +
         std::to_string(pos) + std::string(kAllowedTail);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EndpointId, AcceptsTheAllowedCharacters) {
  const std::vector<std::string> valid = {
      "alpha",
      "A-Z_09",
      "x",
      repeat("a", 64),
      "カタカナ",                              // Katakana
      "ひらがな",                              // Hiragana
      "漢字エージェント",                      // Kanji and Katakana
      repeat("漢", 64),                        // 64 characters, 192 bytes
      "\u3040\u309F\u30A0\u30FF\u4E00\u9FFF",  // range ends
  };
  for (const auto& id : valid) EXPECT_TRUE(validate_endpoint_id(id)) << id;
}

struct BadCase {
  std::string id;
  std::string text;
};

TEST(EndpointId, RefusalsNameTheFirstBadCharacterAndItsPosition) {
  const std::vector<BadCase> cases = {
      {"", "endpoint id must not be empty"},
      {repeat("a", 65), "endpoint id too long (65 chars; max 64)"},
      {repeat("漢", 65), "endpoint id too long (65 chars; max 64)"},
      {repeat("/", 65), "endpoint id too long (65 chars; max 64)"},  // length is judged first
      {"a/b", bad_char("'/'", 1)},
      {"a:b", bad_char("':'", 1)},
      {"a@b", bad_char("'@'", 1)},
      {"a.b", bad_char("'.'", 1)},
      {" a", bad_char("' '", 0)},
      {"a\\b", bad_char("'\\\\'", 1)},
      {"it's", bad_char("'\\''", 2)},
      {"a\"b", bad_char("'\"'", 1)},  // a double quote needs no escape between single quotes
      {"a\nb", bad_char("'\\n'", 1)},
      {"a\tb", bad_char("'\\t'", 1)},
      {"a\rb", bad_char("'\\r'", 1)},
      {std::string("a\0b", 3), bad_char("'\\0'", 1)},
      {"a\x01", bad_char("'\\u{1}'", 1)},
      {"a\u200bb", bad_char("'\\u{200b}'", 1)},      // format character
      {"a\u0301", bad_char("'\\u{301}'", 1)},        // combining mark
      {"a\u00a0", bad_char("'\\u{a0}'", 1)},         // no-break space
      {"\u30AB\uFF9E", bad_char("'\\u{ff9e}'", 1)},  // halfwidth voiced mark extends a grapheme
      {"a\uFF76", bad_char("'\uFF76'", 1)},          // halfwidth Katakana is outside the range
      {"a\u00e9", bad_char("'\u00e9'", 1)},          // Latin letter outside ASCII
      {"漢字ab\u00e9", bad_char("'\u00e9'", 4)},     // counted in characters, not bytes
      {"カタカナ-\u3000", bad_char("'\\u{3000}'", 5)},
      {"ok\U0001F600", bad_char("'\U0001F600'", 2)},
      {"a\xff"
       "b",
       bad_char("'\uFFFD'", 1)},                  // a malformed byte is one bad character
      {"\u30A0\u3105", bad_char("'\u3105'", 1)},  // Bopomofo, just past Katakana
  };
  for (const auto& c : cases) {
    const auto r = validate_endpoint_id(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.text) << c.id;
  }
}

TEST(EndpointId, ErrorFieldsCarryCountAndPosition) {
  auto r = validate_endpoint_id(repeat("b", 70));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (EndpointIdError{.kind = EndpointIdError::Kind::TooLong, .chars = 70}));
  r = validate_endpoint_id("日本x/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (EndpointIdError{.kind = EndpointIdError::Kind::BadChar, .ch = U'/', .position = 3}));
}

struct ParseCase {
  std::string text;
  Address want;
};

TEST(Address, ParsesQualifiers) {
  const std::vector<ParseCase> cases = {
      {"alpha", {"alpha", std::nullopt, std::nullopt}},
      {"lab:alpha@box7", {"alpha", "lab", "box7"}},
      {"lab:alpha", {"alpha", "lab", std::nullopt}},
      {"alpha@box7", {"alpha", std::nullopt, "box7"}},
      {"研究:エージェント@ノード", {"エージェント", "研究", "ノード"}},
  };
  for (const auto& c : cases) {
    const auto r = parse_address(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

struct ParseErrorCase {
  std::string text;
  AddressPart part;
  std::string message;
};

TEST(Address, RefusalsNameThePartThatFailed) {
  const std::vector<ParseErrorCase> cases = {
      {"a@b@c", AddressPart::Id, "invalid endpoint id: " + bad_char("'@'", 1)},
      {"s:a:b", AddressPart::Id, "invalid endpoint id: " + bad_char("':'", 1)},
      {"x@s:a", AddressPart::Node, "invalid node qualifier: " + bad_char("':'", 1)},
      {"a@", AddressPart::Node, "invalid node qualifier: endpoint id must not be empty"},
      {":a", AddressPart::Subnet, "invalid subnet qualifier: endpoint id must not be empty"},
      {"@a", AddressPart::Id, "invalid endpoint id: endpoint id must not be empty"},
      {"", AddressPart::Id, "invalid endpoint id: endpoint id must not be empty"},
      {"b/d:a/b", AddressPart::Id, "invalid endpoint id: " + bad_char("'/'", 1)},  // id checked first
      {"b/d:ab@n.x", AddressPart::Subnet, "invalid subnet qualifier: " + bad_char("'/'", 1)},
      {" alpha", AddressPart::Id, "invalid endpoint id: " + bad_char("' '", 0)},  // nothing is trimmed
      {"alpha@box ", AddressPart::Node, "invalid node qualifier: " + bad_char("' '", 3)},
  };
  for (const auto& c : cases) {
    const auto r = parse_address(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().part, c.part) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kiv::addr

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kiv::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsCarryTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(JsonParse, NestingLimit) {
  const int limit = kMaxDepth - 1;  // the deepest nesting that reads
  const std::string ok = std::string(static_cast<size_t>(limit), '[') + std::string(static_cast<size_t>(limit), ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  EXPECT_EQ(*parse("0")->get<uint64_t>(), 0u);
  EXPECT_EQ(*parse("18446744073709551615")->get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*parse("-9223372036854775808")->get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
  EXPECT_EQ(*parse("-9223372036854775809")->get<double>(), -9223372036854775808.0);
  EXPECT_TRUE(std::signbit(*parse("-0")->get<double>()));
  EXPECT_EQ(*parse("1.5")->get<double>(), 1.5);
  EXPECT_EQ(*parse("2E+3")->get<double>(), 2000.0);
  EXPECT_EQ(*parse("1e-400")->get<double>(), 0.0);
}

TEST(JsonParse, StringsDecodeEscapes) {
  EXPECT_EQ(*parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")")->get<std::string>(),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, ObjectsKeepEveryMemberAndPositions) {
  auto v = parse("{\"a\": 1,\n \"a\" : [true, null], \"b\": {}}");
  ASSERT_TRUE(v) << v.error().text();
  const auto& members = *v->get<Object>();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].key_pos, (Pos{1, 4}));
  EXPECT_EQ(members[0].value.pos, (Pos{1, 7}));
  EXPECT_EQ(members[1].key_pos, (Pos{2, 5}));
  EXPECT_EQ(members[1].value.pos, (Pos{2, 19}));
  EXPECT_EQ(v->pos, (Pos{2, 29}));
  EXPECT_TRUE(v->find("a")->is<Array>());  // the last "a"
  EXPECT_EQ(v->find("c"), nullptr);
  // Folding keeps the first place and the last value.
  EXPECT_EQ(write_compact(to_ordered(*v)), R"({"a":[true,null],"b":{}})");
}

TEST(JsonConvert, FromOrderedAndBack) {
  const auto j = nlohmann::ordered_json::parse(R"({"z":1,"a":[-2,1.5,"x",null,false],"m":{}})");
  const Value v = from_ordered(j);
  EXPECT_FALSE(v.pos.known());
  EXPECT_TRUE(v.find("z")->is<uint64_t>());
  EXPECT_EQ(to_ordered(v), j);
  EXPECT_EQ(write_compact(to_ordered(v)), R"({"z":1,"a":[-2,1.5,"x",null,false],"m":{}})");
}

TEST(JsonWrite, CompactAndPrettyLikeSerde) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b"] = nlohmann::ordered_json::array({1, -1, 2.5, 1e20, 1e-7, 100.0});
  j["e"] = nlohmann::ordered_json::array();
  j["o"] = nlohmann::ordered_json::object();
  j["s"] = "q\"\\\x01\x7f/\xc3\xa9\n";
  j["n"] = nullptr;
  EXPECT_EQ(write_compact(j),
            "{\"b\":[1,-1,2.5,1e20,1e-7,100.0],\"e\":[],\"o\":{},\"s\":\"q\\\"\\\\\\u0001\x7f/\xc3\xa9\\n\",\"n\":null}");
  EXPECT_EQ(write_pretty(j),
            "{\n  \"b\": [\n    1,\n    -1,\n    2.5,\n    1e20,\n    1e-7,\n    100.0\n  ],\n  \"e\": [],\n"
            "  \"o\": {},\n  \"s\": \"q\\\"\\\\\\u0001\x7f/\xc3\xa9\\n\",\n  \"n\": null\n}");
  EXPECT_EQ(write_compact(nlohmann::ordered_json(std::nan(""))), "null");
  EXPECT_EQ(write_compact(nlohmann::ordered_json("\xff")), "\"\xef\xbf\xbd\"");
}

TEST(JsonWrite, FloatsInShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},        {1.5, "1.5"},          {-0.0, "-0.0"},
      {0.1, "0.1"},        {100.0, "100.0"},      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},      {1.5e16, "1.5e16"},    {1e20, "1e20"},
      {0.0001, "0.0001"},  {0.00001, "0.00001"},  {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"}, {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(JsonDebug, QuotesLikeRustDebug) {
  struct Case {
    std::string text;
    char quote;
    std::string shown;
  } cases[] = {
      {"plain", '"', "\"plain\""},
      {"a\"b'c", '"', "\"a\\\"b'c\""},
      {"a\"b'c", '\'', "'a\"b\\'c'"},
      {std::string("\0\t\r\n\\", 5), '"', "\"\\0\\t\\r\\n\\\\\""},
      {"\x1b\x7f", '"', "\"\\u{1b}\\u{7f}\""},
      {"\xc3\xa9\xe6\x97\xa5", '"', "\"\xc3\xa9\xe6\x97\xa5\""},  // printable letters stay
      {"\xc2\xa0", '"', "\"\\u{a0}\""},                            // no-break space
      {"\xe2\x80\x8b", '\'', "'\\u{200b}'"},                       // zero-width space (format)
      {"e\xcc\x81", '"', "\"e\\u{301}\""},                         // combining acute accent
      {"\xff", '"', "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text, c.quote), c.shown);
}

}  // namespace
}  // namespace kiv::json

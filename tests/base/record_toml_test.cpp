#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/toml_source.hpp"

namespace kiv::toml_source::testing {

enum class Mode { Fast, Slow };

struct Inner {
  std::vector<std::string> tags;
  bool on = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string name;
  Mode mode = Mode::Fast;
  std::optional<uint32_t> limit;
  std::optional<rec::Usize> width;
  uint64_t grace = 30;
  Inner inner;
  std::map<std::string, Value> raw;
  friend bool operator==(const Outer&, const Outer&) = default;
};

}  // namespace kiv::toml_source::testing

namespace kiv::rec {
template <>
struct Enum<toml_source::testing::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array words = {std::pair{toml_source::testing::Mode::Fast, std::string_view{"fast"}},
                                       std::pair{toml_source::testing::Mode::Slow, std::string_view{"slow"}}};
  static constexpr std::array docs = {std::string_view{"quick"}, std::string_view{"careful"}};
};
template <>
struct Record<toml_source::testing::Inner> {
  using T = toml_source::testing::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("tags", &T::tags).or_default().skip_if_default(),
                                            field("on", &T::on).or_default()};
};
template <>
struct Record<toml_source::testing::Outer> {
  using T = toml_source::testing::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr std::string_view doc = "the outer record";
  static constexpr auto fields = std::tuple{
      field("name", &T::name).doc("its name"),
      field("mode", &T::mode).or_default(),
      field("limit", &T::limit),
      field("width", &T::width),
      field("grace", &T::grace).or_default(),
      field("inner", &T::inner).or_default().skip_if_default(),
      field("raw", &T::raw).or_default().skip_if_default()};
};
}  // namespace kiv::rec

namespace kiv::toml_source::testing {
namespace {

// The bare message of reading `text` as a document and as a value tree.
struct Both {
  std::string document;
  std::string tree;
};

Both read_both(const std::string& text) {
  Both out;
  if (auto r = read_document<Outer>(text); !r) out.document = r.error().message;
  auto tree = parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (tree) {
    if (auto r = read_value<Outer>(Value(Value::Data(*tree))); !r) out.tree = r.error().message;
  }
  return out;
}

struct Case {
  const char* text;
  const char* document;  // the message, "" for success
  const char* tree;      // nullptr: the same as from the document
};

TEST(RecordToml, ReadersOfBothSources) {
  const Case cases[] = {
      {"name = 'a'", "", nullptr},
      {"", "missing field `name`", nullptr},
      {"name = 5", "invalid type: integer `5`, expected a string", nullptr},
      {"name = 'a'\nlimit = -1", "invalid value: integer `-1`, expected u32", nullptr},
      {"name = 'a'\nlimit = 4294967296", "invalid value: integer `4294967296`, expected u32", nullptr},
      {"name = 'a'\nwidth = -1", "invalid value: integer `-1`, expected usize", nullptr},
      {"name = 'a'\ngrace = 1.5", "invalid type: floating point `1.5`, expected u64", nullptr},
      {"name = 'a'\nmode = 'Slow'", "unknown variant `Slow`, expected `fast` or `slow`", nullptr},
      {"name = 'a'\nmode = { slow = {} }", "", nullptr},
      {"name = 'a'\nmode = { slow = [] }", "", nullptr},
      {"name = 'a'\nmode = {}", "wanted exactly 1 element, found 0 elements", nullptr},
      {"name = 'a'\nmode = { slow = {}, fast = {} }", "wanted exactly 1 element, more than 1 element", nullptr},
      {"name = 'a'\nmode = { slow = 1 }", "expected table, found integer", nullptr},
      {"name = 'a'\nmode = { slow = { x = 1 } }", "expected empty table", nullptr},
      {"name = 'a'\nmode = { slow = [1] }", "expected empty table", "expected empty array"},
      {"name = 'a'\nmode = { slo = {} }", "unknown variant `slo`, expected `fast` or `slow`", nullptr},
      {"name = 'a'\nmode = 1", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"name = 'a'\ninner = 'x'", "invalid type: string \"x\", expected struct Inner", nullptr},
      {"name = 'a'\ninner = [['t'], 3]", "invalid type: integer `3`, expected a boolean", nullptr},
      {"name = 'a'\ninner = [['t'], true, 7]", "", "invalid length 3, expected fewer elements in array"},
      {"name = 'a'\ninner = { tags = 't' }", "invalid type: string \"t\", expected a sequence", nullptr},
      {"name = 5\ninner = { on = 1 }", "invalid type: integer `5`, expected a string",
       "invalid type: integer `1`, expected a boolean"},  // a document in its order, a tree in key order
      {"name = 1979-05-27", "invalid type: map, expected a string", ""},
      {"name = 'a'\ninner = 1979-05-27", "", "invalid type: string \"1979-05-27\", expected struct Inner"},
      {"Name = 'a'", "missing field `name`", nullptr},
      {"name = 'a'\nraw = 3", "invalid type: integer `3`, expected a map", nullptr},
      {"[[name]]\nx = 1", "invalid type: sequence, expected a string", nullptr},
      {"[name]\nx = 1", "invalid type: map, expected a string", nullptr},
      {"name = 'a'\n[[mode.slow]]\nx = 1", "expected empty array", nullptr},
      {"name = 'a'\nextra = { deep = [1, { x = 2 }] }", "", nullptr},
  };
  for (const auto& c : cases) {
    const Both got = read_both(c.text);
    EXPECT_EQ(got.document, c.document) << c.text;
    EXPECT_EQ(got.tree, c.tree ? c.tree : c.document) << c.text;
  }
}

TEST(RecordToml, ArrayFormAndDefaults) {
  auto r = read_document<Outer>("name = 'n'\ninner = [['a', 'b']]\nraw = { k = { x = 1 } }");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->inner.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->inner.on);
  EXPECT_EQ(r->grace, 30u);
  EXPECT_EQ(r->mode, Mode::Fast);
  EXPECT_FALSE(r->limit);
  ASSERT_TRUE(r->raw.contains("k"));
  EXPECT_TRUE(r->raw.at("k").is<Table>());
}

TEST(RecordToml, ErrorTexts) {
  auto doc = read_document<Outer>("name = 'a'\nlimit = -1\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(),
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | limit = -1\n"
            "  |         ^\n"
            "invalid value: integer `-1`, expected u32");

  auto root = read_document<Outer>("limit = 1\n");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().place.line, 1u);
  EXPECT_EQ(root.error().message, "missing field `name`");

  auto syntax = read_document<Outer>("name = 'a'\nname = 'b'\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().place.line, 2u);

  auto tree = parse("name = 'a'\ninner = { on = 'x' }");
  ASSERT_TRUE(tree);
  auto t = read_value<Outer>(Value(Value::Data(*tree)));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "invalid type: string \"x\", expected a boolean\nin `inner.on`");
}

TEST(RecordToml, WriterFollowsTheWriteRules) {
  Outer o;
  o.name = "n";
  o.limit = 7;
  const Value v = write(o);
  const Table* t = v.get<Table>();
  ASSERT_TRUE(t);
  std::vector<std::string> keys;
  for (const auto& [k, e] : *t) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"grace", "limit", "mode", "name"}));
  EXPECT_EQ(*t->at("mode").get<std::string>(), "fast");

  o.inner.tags = {"x"};
  o.width = 3;
  o.raw["r"] = Value(Value::Data(Array{Value(Value::Data(int64_t{1}))}));
  auto back = read_value<Outer>(write(o));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, o);
  auto through_text = read_document<Outer>(to_text(*write(o).get<Table>()));
  ASSERT_TRUE(through_text) << through_text.error().text();
  EXPECT_EQ(*through_text, o);

  Outer big;
  big.grace = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(*write(big).get<Table>()->at("grace").get<int64_t>(), std::numeric_limits<int64_t>::max());
}

TEST(RecordToml, Schema) {
  const auto s = schema<Outer>();
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s["title"], "Outer");
  EXPECT_EQ(s["description"], "the outer record");
  EXPECT_EQ(s["required"], nlohmann::ordered_json::array({"name"}));
  const auto& p = s["properties"];
  EXPECT_EQ(p["name"], (nlohmann::ordered_json{{"description", "its name"}, {"type", "string"}}));
  EXPECT_EQ(p["mode"], (nlohmann::ordered_json{{"$ref", "#/$defs/Mode"}, {"default", "fast"}}));
  EXPECT_EQ(p["limit"],
            (nlohmann::ordered_json{{"type", {"integer", "null"}}, {"format", "uint32"}, {"minimum", 0}}));
  EXPECT_EQ(p["width"]["format"], "uint");
  EXPECT_EQ(p["grace"]["default"], 30);
  EXPECT_FALSE(p["inner"].contains("default"));
  EXPECT_EQ(p["raw"], (nlohmann::ordered_json{{"type", "object"}, {"additionalProperties", true}}));
  EXPECT_EQ(s["$defs"]["Mode"]["oneOf"][1],
            (nlohmann::ordered_json{{"type", "string"}, {"const", "slow"}, {"description", "careful"}}));
  EXPECT_EQ(s["$defs"]["Inner"]["properties"]["on"]["default"], false);
  EXPECT_FALSE(s["$defs"]["Inner"].contains("required"));
}

}  // namespace
}  // namespace kiv::toml_source::testing

#include "base/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kiv::rec::testing {

enum class Lifetime { Durable, ConnectionBound };
enum class One { A };
enum class Three { A, B, C };

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> klass;
  std::optional<uint64_t> retry_after_ms;
  std::string detail;
};

struct PairCodeSubmit {
  uint64_t session_id = 0;
  std::string code;
};

struct KillReq {
  uint64_t session_id = 0;
};

struct MonicSpec {
  std::string id;
  std::vector<std::string> triggers;
  std::string text;
};

struct InputReq {
  uint64_t session_id = 0;
  std::optional<uint64_t> op_id;
  bool ack = true;
};

struct Widths {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double f = 0;
};

struct Stream {
  uint64_t id = 0;
  Lifetime lifetime = Lifetime::Durable;
};

struct Strict {
  std::string a;
  std::string b;
};
struct LastWins {
  std::string a;
};
struct NoArray {
  std::string a;
};
struct Teardown {
  std::optional<uint64_t> session_id;
  std::optional<std::string> endpoint;
};

struct Inner {
  std::string name;
  int32_t delta = 0;
};

struct Everything {
  uint64_t id = 0;
  int64_t offset = 0;
  double ratio = 0;
  bool on = false;
  std::string text;
  Lifetime lifetime = Lifetime::Durable;
  std::optional<std::string> maybe;
  std::optional<std::string> absent;
  std::vector<Inner> items;
  std::vector<std::string> empty_list;
  std::map<std::string, uint16_t> ports;
  std::map<std::string, bool> empty_map;
  nlohmann::ordered_json extra;
  json::Value raw;
};

}  // namespace kiv::rec::testing

namespace t = kiv::rec::testing;

template <>
struct kiv::rec::Enum<t::Lifetime> {
  static constexpr std::array words = {std::pair{t::Lifetime::Durable, std::string_view{"durable"}},
                                       std::pair{t::Lifetime::ConnectionBound, std::string_view{"connection-bound"}}};
};
template <>
struct kiv::rec::Enum<t::One> {
  static constexpr std::array words = {std::pair{t::One::A, std::string_view{"a"}}};
};
template <>
struct kiv::rec::Enum<t::Three> {
  static constexpr std::array words = {std::pair{t::Three::A, std::string_view{"a"}},
                                       std::pair{t::Three::B, std::string_view{"b"}},
                                       std::pair{t::Three::C, std::string_view{"c"}}};
};

template <>
struct kiv::rec::Record<t::PairJoinReply> {
  static constexpr std::string_view name = "PairJoinReply";
  static constexpr auto fields = std::tuple{
      field("ok", &t::PairJoinReply::ok), field("class", &t::PairJoinReply::klass),
      field("retry_after_ms", &t::PairJoinReply::retry_after_ms), field("detail", &t::PairJoinReply::detail).or_default()};
};
template <>
struct kiv::rec::Record<t::PairCodeSubmit> {
  static constexpr std::string_view name = "PairCodeSubmit";
  static constexpr auto fields =
      std::tuple{field("session_id", &t::PairCodeSubmit::session_id), field("code", &t::PairCodeSubmit::code)};
};
template <>
struct kiv::rec::Record<t::KillReq> {
  static constexpr std::string_view name = "KillReq";
  static constexpr auto fields = std::tuple{field("session_id", &t::KillReq::session_id)};
};
template <>
struct kiv::rec::Record<t::MonicSpec> {
  static constexpr std::string_view name = "MonicSpecJson";
  static constexpr auto fields = std::tuple{field("id", &t::MonicSpec::id),
                                            field("triggers", &t::MonicSpec::triggers).or_default(),
                                            field("text", &t::MonicSpec::text)};
};
template <>
struct kiv::rec::Record<t::InputReq> {
  static constexpr std::string_view name = "InputReq";
  static constexpr auto fields = std::tuple{field("session_id", &t::InputReq::session_id),
                                            field("op_id", &t::InputReq::op_id),
                                            field("ack", &t::InputReq::ack).or_default()};
};
template <>
struct kiv::rec::Record<t::Widths> {
  static constexpr std::string_view name = "Widths";
  static constexpr auto fields = std::tuple{
      field("u8", &t::Widths::u8).or_default(),   field("u16", &t::Widths::u16).or_default(),
      field("u32", &t::Widths::u32).or_default(), field("u64", &t::Widths::u64).or_default(),
      field("i8", &t::Widths::i8).or_default(),   field("i16", &t::Widths::i16).or_default(),
      field("i32", &t::Widths::i32).or_default(), field("i64", &t::Widths::i64).or_default(),
      field("f", &t::Widths::f).or_default()};
};
template <>
struct kiv::rec::Record<t::Stream> {
  static constexpr std::string_view name = "Stream";
  static constexpr auto fields = std::tuple{field("id", &t::Stream::id),
                                            field("lifetime", &t::Stream::lifetime).or_default().skip_if_default()};
};
template <>
struct kiv::rec::Record<t::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr auto fields = std::tuple{field("a", &t::Strict::a), field("b", &t::Strict::b)};
  static constexpr Policy policy{.unknown = Unknown::Refuse};
};
template <>
struct kiv::rec::Record<t::LastWins> {
  static constexpr std::string_view name = "LastWins";
  static constexpr auto fields = std::tuple{field("a", &t::LastWins::a)};
  static constexpr Policy policy{.duplicates = Duplicates::KeepLast};
};
template <>
struct kiv::rec::Record<t::NoArray> {
  static constexpr std::string_view name = "NoArray";
  static constexpr auto fields = std::tuple{field("a", &t::NoArray::a)};
  static constexpr Policy policy{.array_form = false};
};
template <>
struct kiv::rec::Record<t::Teardown> {
  static constexpr std::string_view name = "TeardownReq";
  static constexpr auto fields = std::tuple{field("session_id", &t::Teardown::session_id).null_when_none(),
                                            field("endpoint", &t::Teardown::endpoint).null_when_none()};
};
template <>
struct kiv::rec::Record<t::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("name", &t::Inner::name), field("delta", &t::Inner::delta)};
};
template <>
struct kiv::rec::Record<t::Everything> {
  using E = t::Everything;
  static constexpr std::string_view name = "Everything";
  static constexpr auto fields = std::tuple{
      field("id", &E::id),
      field("offset", &E::offset),
      field("ratio", &E::ratio),
      field("on", &E::on),
      field("text", &E::text),
      field("lifetime", &E::lifetime),
      field("maybe", &E::maybe).null_when_none(),
      field("absent", &E::absent),
      field("items", &E::items),
      field("empty_list", &E::empty_list),
      field("ports", &E::ports),
      field("empty_map", &E::empty_map),
      field("extra", &E::extra),
      field("raw", &E::raw)};
};

namespace kiv::rec::testing {
namespace {

// The error text of reading T from JSON text, or "ok".
template <class T>
std::string text_error(std::string_view text) {
  auto r = read<T>(text);
  return r ? "ok" : r.error().text();
}

// The error text of reading T from the parsed value of `text` (serde_json's
// from_value), or "ok".
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad test JSON: " + v.error().text();
  auto r = read<T>(*v);
  return r ? "ok" : r.error().text();
}

struct Case {
  std::string json;
  std::string from_text;   // error of read(text), "ok" when it reads
  std::string from_value;  // error of read(value), "ok" when it reads
};

template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<T>(c.json), c.from_text) << "text: " << c.json;
    EXPECT_EQ(value_error<T>(c.json), c.from_value) << "value: " << c.json;
  }
}

TEST(RecordRead, ObjectForm) {
  auto r = read<PairJoinReply>(R"({"ok": true, "OK": false, "extra": [1, {"x": null}], "class": null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->klass);
  EXPECT_FALSE(r->retry_after_ms);
  EXPECT_EQ(r->detail, "");

  auto full = read<PairJoinReply>(R"({"detail": "d", "retry_after_ms": 7, "class": "busy", "ok": false})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->klass, "busy");
  EXPECT_EQ(full->retry_after_ms, 7u);
  EXPECT_EQ(full->detail, "d");
}

TEST(RecordRead, ArrayForm) {
  auto r = read<PairJoinReply>("[true]");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->klass);

  auto m = read<MonicSpec>(R"(["a", ["t1", "t2"], "x"])");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, "a");
  EXPECT_EQ(m->triggers, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(m->text, "x");

  check<PairJoinReply>({
      {"[]", "invalid length 0, expected struct PairJoinReply with 4 elements at line 1 column 2",
       "invalid length 0, expected struct PairJoinReply with 4 elements"},
      {R"([true, null, null, "", 1])", "trailing characters at line 1 column 24",
       "invalid length 5, expected fewer elements in array"},
      {R"([true, null, null, ""])", "ok", "ok"},
  });
  check<MonicSpec>({
      {"[]", "invalid length 0, expected struct MonicSpecJson with 3 elements at line 1 column 2",
       "invalid length 0, expected struct MonicSpecJson with 3 elements"},
      {R"(["a"])", "invalid length 2, expected struct MonicSpecJson with 3 elements at line 1 column 5",
       "invalid length 2, expected struct MonicSpecJson with 3 elements"},
  });
  check<KillReq>({
      {"[ ]", "invalid length 0, expected struct KillReq with 1 element at line 1 column 3",
       "invalid length 0, expected struct KillReq with 1 element"},
  });
}

TEST(RecordRead, MissingAndDuplicateFields) {
  check<PairCodeSubmit>({
      {R"({"code": "x"})", "missing field `session_id` at line 1 column 13", "missing field `session_id`"},
      {"{}", "missing field `session_id` at line 1 column 2", "missing field `session_id`"},
      {R"({"session_id": 1})", "missing field `code` at line 1 column 17", "missing field `code`"},
      {R"({"session_id": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 17",
       "invalid value: integer `-1`, expected u64"},
      {R"({"session_id": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"session_id": 1, "code": 2})", "invalid type: integer `2`, expected a string at line 1 column 27",
       "invalid type: integer `2`, expected a string"},
  });
  check<MonicSpec>({
      {R"({"id":"a","id":"b","text":"t"})", "duplicate field `id` at line 1 column 14", "ok"},
      {R"({"text":"t","triggers":[],"id":"a","triggers":[]})", "duplicate field `triggers` at line 1 column 45", "ok"},
      {"{\"id\":\"a\",\"text\":\"t\",\"text\"  \n :1}", "duplicate field `text` at line 2 column 1",
       "invalid type: integer `1`, expected a string"},
      {R"({"id": "a", "text": "b", "other": {"deep": [1, 2, {}]}, "ID": 5})", "ok", "ok"},
      {R"({"id":"a","triggers":{},"text":"t"})", "invalid type: map, expected a sequence at line 1 column 21",
       "invalid type: map, expected a sequence"},
      {R"({"id":"a","triggers":[1],"text":"t"})", "invalid type: integer `1`, expected a string at line 1 column 23",
       "invalid type: integer `1`, expected a string"},
  });
  // The value reader sees the last of repeated keys, as serde_json's map keeps it.
  auto v = json::parse(R"({"ok": true, "ok": false})");
  ASSERT_TRUE(v);
  auto r = read<PairJoinReply>(*v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->ok);
}

TEST(RecordRead, NullOnlyForOptionals) {
  check<PairJoinReply>({
      {R"({"ok": true, "detail": null})", "invalid type: null, expected a string at line 1 column 27",
       "invalid type: null, expected a string"},
      {R"({"ok": null})", "invalid type: null, expected a boolean at line 1 column 11",
       "invalid type: null, expected a boolean"},
      {R"({"ok": true, "class": null, "retry_after_ms": null})", "ok", "ok"},
      {R"({"ok": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 8",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"ok": true, "retry_after_ms": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 33",
       "invalid value: integer `-1`, expected u64"},
  });
  auto input = read<InputReq>(R"({"session_id": 3})");
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->ack);  // defaulted to the member's own default
  EXPECT_EQ(text_error<InputReq>(R"({"session_id": 3, "ack": null})"),
            "invalid type: null, expected a boolean at line 1 column 29");
}

TEST(RecordRead, OtherPayloads) {
  check<KillReq>({
      {R"("x")", "invalid type: string \"x\", expected struct KillReq at line 1 column 3",
       "invalid type: string \"x\", expected struct KillReq"},
      {R"("a\"\n")", "invalid type: string \"a\\\"\\n\", expected struct KillReq at line 1 column 7",
       "invalid type: string \"a\\\"\\n\", expected struct KillReq"},
      {"5", "invalid type: integer `5`, expected struct KillReq at line 1 column 1",
       "invalid type: integer `5`, expected struct KillReq"},
      {"-2.50", "invalid type: floating point `-2.5`, expected struct KillReq at line 1 column 5",
       "invalid type: floating point `-2.5`, expected struct KillReq"},
      {"null", "invalid type: null, expected struct KillReq at line 1 column 4",
       "invalid type: null, expected struct KillReq"},
      {" false", "invalid type: boolean `false`, expected struct KillReq at line 1 column 6",
       "invalid type: boolean `false`, expected struct KillReq"},
  });
  check<NoArray>({
      {R"(["x"])", "invalid type: sequence, expected struct NoArray at line 1 column 0",
       "invalid type: sequence, expected struct NoArray"},
      {R"({"a": "x"})", "ok", "ok"},
  });
}

TEST(RecordRead, TypeErrorsComeBeforeLaterSyntaxErrors) {
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id": "x", )"),
            "invalid type: string \"x\", expected u64 at line 1 column 18");
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id" 1})"), "expected `:` at line 1 column 15");
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id": 1, "code": "c"} x)"), "trailing characters at line 1 column 32");
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id": 1, "code": "c",})"), "trailing comma at line 1 column 31");
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id": 1 "code": "c"})"), "expected `,` or `}` at line 1 column 18");
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id": 1, "x": [1,]})"), "expected value at line 1 column 27");
  EXPECT_EQ(text_error<PairCodeSubmit>(R"({"session_id": 1, "x": {"a":1,}})"), "key must be a string at line 1 column 31");
  EXPECT_EQ(text_error<PairCodeSubmit>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_error<KillReq>("[1 2]"), "trailing characters at line 1 column 4");
  EXPECT_EQ(text_error<KillReq>("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(text_error<KillReq>("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(text_error<PairCodeSubmit>("{\n"), "EOF while parsing an object at line 2 column 0");
}

TEST(RecordRead, IntegerWidths) {
  struct WidthCase {
    std::string key;
    std::string value;
    std::string error;  // empty when it reads
  } cases[] = {
      {"u8", "255", ""},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"u16", "70000", "invalid value: integer `70000`, expected u16"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"u64", "\"7\"", "invalid type: string \"7\", expected u64"},
      {"u64", "[7]", "invalid type: sequence, expected u64"},
      {"i8", "-128", ""},
      {"i8", "-129", "invalid value: integer `-129`, expected i8"},
      {"i8", "128", "invalid value: integer `128`, expected i8"},
      {"i16", "-32769", "invalid value: integer `-32769`, expected i16"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"f", "1", ""},
      {"f", "-1.25e-3", ""},
      {"f", "true", "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"" + c.key + "\": " + c.value + "}";
    // A value is placed where reading it stopped: after it, or before a bracket.
    const size_t stop = 5 + c.key.size() + (c.value[0] == '[' ? 0 : c.value.size());
    const std::string at = " at line 1 column " + std::to_string(stop);
    EXPECT_EQ(text_error<Widths>(text), c.error.empty() ? "ok" : c.error + at) << text;
    EXPECT_EQ(value_error<Widths>(text), c.error.empty() ? "ok" : c.error) << text;
  }
  auto w = read<Widths>(R"({"u64": 18446744073709551615, "i64": -9223372036854775808, "f": -1.25e-3, "u8": 255})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w->i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(w->f, -1.25e-3);
  EXPECT_EQ(w->u8, 255);
}

TEST(RecordRead, Enumerations) {
  auto plain = read<Stream>(R"({"id": 1})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->lifetime, Lifetime::Durable);
  auto keyed = read<Stream>(R"({"id": 1, "lifetime": {"connection-bound": null}})");
  ASSERT_TRUE(keyed) << keyed.error().text();
  EXPECT_EQ(keyed->lifetime, Lifetime::ConnectionBound);
  auto keyed_value = read<Stream>(*json::parse(R"({"id": 1, "lifetime": {"connection-bound": null}})"));
  ASSERT_TRUE(keyed_value);
  EXPECT_EQ(keyed_value->lifetime, Lifetime::ConnectionBound);

  const std::string two = "unknown variant `Durable`, expected `durable` or `connection-bound`";
  check<Stream>({
      {R"({"id": 1, "lifetime": "Durable"})", two + " at line 1 column 31", two},
      {R"({"id": 1, "lifetime": {"Durable": 1}})", two + " at line 1 column 32", two},
      {R"({"id": 1, "lifetime": {"connection-bound": 1}})", "invalid type: integer `1`, expected unit at line 1 column 44",
       "invalid type: integer `1`, expected unit"},
      {R"({"id": 1, "lifetime": {}})", "expected value at line 1 column 24",
       "invalid value: map, expected map with a single key"},
      {R"({"id": 1, "lifetime": {"durable": null, "x": null}})", "expected value at line 1 column 38",
       "invalid value: map, expected map with a single key"},
      {R"({"id": 1, "lifetime": 5})", "expected value at line 1 column 23",
       "invalid type: integer `5`, expected string or map"},
      {R"({"id": 1, "lifetime": [1]})", "expected value at line 1 column 23",
       "invalid type: sequence, expected string or map"},
      {R"({"id": 1, "lifetime": {3: null}})", "invalid type: integer `3`, expected variant identifier at line 1 column 24",
       "bad test JSON: key must be a string at line 1 column 24"},
  });
  EXPECT_EQ(text_error<One>(R"("x")"), "unknown variant `x`, expected `a` at line 1 column 3");
  EXPECT_EQ(value_error<One>(R"("x")"), "unknown variant `x`, expected `a`");
  EXPECT_EQ(text_error<Three>(R"( "d" )"), "unknown variant `d`, expected one of `a`, `b`, `c` at line 1 column 4");
  EXPECT_EQ(read<Three>(R"("c")").value(), Three::C);
  EXPECT_EQ(word(Lifetime::ConnectionBound), "connection-bound");
  EXPECT_EQ(from_word<Lifetime>("durable"), Lifetime::Durable);
  EXPECT_EQ(from_word<Lifetime>("Durable"), std::nullopt);
}

TEST(RecordRead, UnknownKeyPolicy) {
  check<Strict>({
      {R"({"a":"1","c":2})", "unknown field `c`, expected `a` or `b` at line 1 column 12",
       "unknown field `c`, expected `a` or `b`"},
      {R"({"a":"1","b":"2"})", "ok", "ok"},
  });
  auto last = read<LastWins>(R"({"a":"1","a":"2"})");
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->a, "2");
}

using PortMap = std::map<std::string, uint16_t>;

TEST(RecordRead, CollectionsAtTopLevel) {
  EXPECT_EQ(text_error<std::vector<KillReq>>(R"([{"session_id":1},{"session_id":"x"}])"),
            "invalid type: string \"x\", expected u64 at line 1 column 35");
  EXPECT_EQ(text_error<std::vector<KillReq>>(R"({"session_id":1})"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_error<PortMap>(R"({"a": 1, "b": 70000})"),
            "invalid value: integer `70000`, expected u16 at line 1 column 19");
  auto m = read<PortMap>(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (PortMap{{"a", 2}, {"b", 3}}));
  auto ids = read<std::vector<KillReq>>(R"([{"session_id":1},[2]])");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(ids->at(1).session_id, 2u);
}

TEST(RecordRead, FromOrderedJson) {
  nlohmann::ordered_json j = {{"session_id", -1}, {"code", "c"}};
  auto r = read<PairCodeSubmit>(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u64");
  j["session_id"] = 9;
  auto ok = read<PairCodeSubmit>(j);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_id, 9u);
}

Everything sample() {
  Everything e;
  e.id = std::numeric_limits<uint64_t>::max();
  e.offset = std::numeric_limits<int64_t>::min();
  e.ratio = 0.25;
  e.on = true;
  e.text = "line\n\"quoted\" \\ tab\t \xc3\xa9 \xe2\x9c\x93 \x01";
  e.lifetime = Lifetime::ConnectionBound;
  e.items = {{"a", -1}, {"b", 2}};
  e.ports = {{"ssh", 22}, {"http", 80}};
  e.extra = nlohmann::ordered_json::object();
  e.extra["z"] = nlohmann::ordered_json::array({1, 2.5, nullptr});
  e.extra["a"] = nlohmann::ordered_json::object();
  e.raw = *json::parse(R"([true, {"k": "v"}])");
  return e;
}

TEST(RecordWrite, PrettyMatchesGolden) {
  const std::string golden = test::golden("record_pretty.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(write_pretty(sample()), golden);
}

TEST(RecordWrite, CompactAndRoundTrip) {
  const std::string compact = write_compact(sample());
  EXPECT_EQ(compact.find_first_of("\n "), compact.find(" \\\\ tab"));  // blanks only inside strings
  auto back = read<Everything>(compact);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(write_compact(*back), compact);
  auto back_value = read<Everything>(to_json(sample()));
  ASSERT_TRUE(back_value) << back_value.error().text();
  EXPECT_EQ(write_compact(*back_value), compact);
}

TEST(RecordWrite, OmitAndNullRules) {
  EXPECT_EQ(write_compact(PairJoinReply{.ok = true}), R"({"ok":true,"detail":""})");
  EXPECT_EQ(write_compact(PairJoinReply{.ok = false, .klass = "c", .retry_after_ms = 0, .detail = "d"}),
            R"({"ok":false,"class":"c","retry_after_ms":0,"detail":"d"})");
  EXPECT_EQ(write_compact(Stream{.id = 4}), R"({"id":4})");
  EXPECT_EQ(write_compact(Stream{.id = 4, .lifetime = Lifetime::ConnectionBound}),
            R"({"id":4,"lifetime":"connection-bound"})");
  EXPECT_EQ(write_compact(Teardown{}), R"({"session_id":null,"endpoint":null})");
  EXPECT_EQ(write_compact(Teardown{.session_id = 5}), R"({"session_id":5,"endpoint":null})");
  EXPECT_EQ(write_pretty(KillReq{.session_id = 1}), "{\n  \"session_id\": 1\n}");
  EXPECT_EQ(to_json(Stream{.id = 2})["id"].get<uint64_t>(), 2u);
}

}  // namespace
}  // namespace kiv::rec::testing

// TOML for records: a TOML value tree, the two TOML sources of the record
// layer (a document's text and an in-memory value tree), the writer of a
// record back into a value tree, and the JSON Schema of a record.
//
// The readers follow the `toml` crate's derived readers: the record layer's
// field machinery (record.hpp) with this file's sources, which differ from
// JSON's in their texts and in a few odd inputs:
// - a document's tables are visited in document order, a value tree's in
//   ascending key order;
// - an array form longer than the record is read up to its last field from a
//   document, and refused from a value tree ("invalid length <n>, expected
//   fewer elements in array");
// - a date-time is, in a document, a table with one private key (so it reads
//   as a "map"), in a value tree its text;
// - an enumeration is a string holding the word, or a table of one entry
//   keyed by the word whose value is an empty table or array;
// - errors from a document carry the place of the offending value and the
//   line that holds it ("TOML parse error at line <l>, column <c>"), errors
//   from a value tree the keys down to it ("in `a.b`").
// Key order inside a value tree is ascending (a `Table` is sorted), so a
// written record lists its keys in that order.
//
// The schema is JSON Schema draft 2020-12: records and enumerations are
// definitions under "$defs" reached by "$ref"; an optional key admits null;
// a key with a default that the writer writes carries it as "default".
//
// Pure functions of their arguments; values are plain data; any thread.
// The TOML parser itself stays inside toml_source.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.hpp"

namespace kiv::toml_source {

// A place in a document: line and column counted from 1. Line 0: not known.
struct Place {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

// A TOML date, time or date-time, kept as its TOML text.
struct Datetime {
  std::string text;
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value>;

class Value {
 public:
  using Data = std::variant<std::string, int64_t, double, bool, Datetime, Array, Table>;

  Value() : data(Table{}) {}  // an empty table
  explicit Value(Data d) : data(std::move(d)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(data); }
  template <class T>
  const T* get() const { return std::get_if<T>(&data); }
  template <class T>
  T* get() { return std::get_if<T>(&data); }

  Data data;
  // Where the value (a table: its header) starts in a parsed document.
  Place place;
  // An array written as a run of [[...]] tables in a document.
  bool table_array = false;

  // Equal data; places and notation do not count.
  friend bool operator==(const Value& a, const Value& b) { return a.data == b.data; }
};

struct Error {
  std::string message;      // the bare text, e.g. "missing field `name`"
  Place place;              // document errors: where the offending value starts
  std::string source_line;  // document errors: the text of that line
  std::string path;         // value-tree errors: the keys down to the value, joined by "."
  // A document error as
  //   TOML parse error at line <l>, column <c>
  //     |
  //   <l> | <source line>
  //     |   ^
  //   <message>
  // a value-tree error as "<message>" with "\nin `<path>`" when the path is known.
  std::string text() const;
};

// Parses a TOML document into a tree, each value with its place. Syntax
// errors and keys defined twice are refused with the parser's own message.
std::expected<Table, Error> parse(std::string_view text);
// The tree as TOML text (sub-tables after the plain keys of a table).
std::string to_text(const Table& table);
// The tree as JSON: date-times become their text.
nlohmann::ordered_json to_json(const Value& value);

// Reads a T from a document's text (parse + the document source).
template <class T>
std::expected<T, Error> read_document(std::string_view text);
// Reads a T from a value tree.
template <class T>
std::expected<T, Error> read_value(const Value& tree);
// Writes a T as a value tree by the record declarations' write rules; an
// optional written as null is left out (TOML has no null). Unsigned values
// above the largest TOML integer are written as that largest integer.
template <class T>
Value write(const T& value);
// The JSON Schema of record T, rooted at T.
template <class T>
nlohmann::ordered_json schema();

}  // namespace kiv::toml_source

// ---- The machinery behind the templates above ----

namespace kiv::toml_source::detail {

using json::fail;
using json::Fault;
using json::Result;

// One read: where its first fault was found. A fault is placed once, by the
// innermost value that sees it go by (Fault::at then holds 0).
struct ReadContext {
  bool document = false;
  Place place;       // document: the place of the faulted value
  std::string path;  // value tree: the keys down to it
};

// The key of a date-time presented as a table in a document.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

class Seq;
class Map;

// The source interface of record_impl.hpp over one TOML value.
class Source {
 public:
  Source(const Value* v, ReadContext* cx, const Source* parent = nullptr, std::string_view key = {})
      : v_(v), cx_(cx), parent_(parent), key_(key) {}

  Result<bool> read_bool(std::string_view expected) const {
    if (auto b = v_->get<bool>()) return *b;
    return std::unexpected(invalid(expected));
  }
  template <class F>
  auto read_number(std::string_view expected, F&& visit) const -> decltype(visit(json::Number{})) {
    decltype(visit(json::Number{})) r;
    if (auto i = v_->get<int64_t>()) {
      r = *i >= 0 ? visit(static_cast<uint64_t>(*i)) : visit(*i);
    } else if (auto d = v_->get<double>()) {
      r = visit(*d);
    } else {
      return std::unexpected(invalid(expected));
    }
    if (!r) return std::unexpected(place(std::move(r.error())));
    return r;
  }
  template <class F>
  auto read_str(std::string_view expected, F&& visit) const -> decltype(visit(std::string{})) {
    const std::string* s = text();
    if (!s) return std::unexpected(invalid(expected));
    auto r = visit(*s);
    if (!r) return std::unexpected(place(std::move(r.error())));
    return r;
  }
  Result<std::string> read_string(std::string_view expected) const {
    return read_str(expected, [](std::string s) -> Result<std::string> { return s; });
  }
  Result<bool> read_none() const { return false; }  // TOML has no null
  Result<void> read_own(Value& out) const {
    out = *v_;
    return {};
  }
  template <class M, class S>
  Result<void> read_struct(std::string_view expected, bool array_form, M&& visit_map, S&& visit_seq) const;
  template <class S>
  Result<void> read_seq(std::string_view expected, S&& visit_seq) const;
  template <class M>
  Result<void> read_map(std::string_view expected, M&& visit_map) const;
  template <class F>
  auto read_variant(F&& resolve) const -> decltype(resolve(std::string{}));

  // `f`, placed at this value unless a value inside placed it already.
  Fault place(Fault f) const;

 private:
  friend class Seq;
  friend class Map;
  Fault invalid(std::string_view expected) const { return place(Fault{json::invalid_type(describe(), expected), {}}); }
  // serde's description of this value ("<found>").
  std::string describe() const;
  // The text of a string (and of a date-time in a value tree), else nullptr.
  const std::string* text() const;
  // A document's date-time, read as a table of one private key.
  bool datetime_table() const { return cx_->document && v_->is<Datetime>(); }
  // Why the value under an enumeration's word is not the empty unit, or none.
  std::optional<std::string> not_unit(const Value& inner) const;

  const Value* v_;
  ReadContext* cx_;
  const Source* parent_;
  std::string_view key_;  // the key this value stands under; empty in an array
};

class Seq {
 public:
  Seq(const Source& owner, const Array& a) : owner_(owner), a_(a) {}
  Result<Source*> next() {
    if (i_ == a_.size()) return nullptr;
    child_.emplace(&a_[i_++], owner_.cx_, &owner_);
    return &*child_;
  }
  size_t remaining() const { return a_.size() - i_; }

 private:
  const Source& owner_;
  const Array& a_;
  size_t i_ = 0;
  std::optional<Source> child_;
};

// The entries of a table: in document order from a document (by place),
// in key order from a value tree.
class Map {
 public:
  Map(const Source& owner, const Table& t);
  Map(const Source& owner, const Datetime& d);  // the private key only
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  Result<std::optional<std::string>> next_key() {
    if (i_ == entries_.size()) return std::nullopt;
    return std::optional<std::string>(std::string(entries_[i_++].first));
  }
  Result<Source*> value() {
    const auto& [key, v] = entries_[i_ - 1];
    child_.emplace(v, owner_.cx_, &owner_, key);
    return &*child_;
  }
  Result<void> skip_value() { return {}; }

 private:
  const Source& owner_;
  std::vector<std::pair<std::string_view, const Value*>> entries_;
  size_t i_ = 0;
  Value datetime_text_;  // the private key's value
  std::optional<Source> child_;
};

template <class M, class S>
Result<void> Source::read_struct(std::string_view expected, bool array_form, M&& visit_map, S&& visit_seq) const {
  Result<void> r;
  if (const Array* a = v_->get<Array>(); a && array_form) {
    Seq seq(*this, *a);
    r = visit_seq(seq);
    if (r && !cx_->document && seq.remaining() != 0) r = fail(json::invalid_length(a->size(), "fewer elements in array"));
  } else if (const Table* t = v_->get<Table>()) {
    Map map(*this, *t);
    r = visit_map(map);
  } else if (datetime_table()) {
    Map map(*this, *v_->get<Datetime>());
    r = visit_map(map);
  } else {
    return std::unexpected(invalid(expected));
  }
  if (!r) return std::unexpected(place(std::move(r.error())));
  return r;
}

template <class S>
Result<void> Source::read_seq(std::string_view expected, S&& visit_seq) const {
  const Array* a = v_->get<Array>();
  if (!a) return std::unexpected(invalid(expected));
  Seq seq(*this, *a);
  if (auto r = visit_seq(seq); !r) return std::unexpected(place(std::move(r.error())));
  return {};
}

template <class M>
Result<void> Source::read_map(std::string_view expected, M&& visit_map) const {
  auto never = [](Seq&) -> Result<void> { return {}; };
  return read_struct(expected, false, visit_map, never);
}

template <class F>
auto Source::read_variant(F&& resolve) const -> decltype(resolve(std::string{})) {
  auto fault = [&](std::string message) { return std::unexpected(place(Fault{std::move(message), {}})); };
  if (const std::string* s = text()) {
    auto r = resolve(*s);
    if (!r) return std::unexpected(place(std::move(r.error())));
    return r;
  }
  const Table* t = v_->get<Table>();
  if (!t) return fault(cx_->document ? "wanted string or table" : "invalid type: unit variant, expected string only");
  if (t->empty()) return fault("wanted exactly 1 element, found 0 elements");
  if (t->size() > 1) return fault("wanted exactly 1 element, more than 1 element");
  const auto& [word, inner] = *t->begin();
  auto r = resolve(word);
  if (!r) return std::unexpected(place(std::move(r.error())));
  if (auto why = not_unit(inner)) return fault(std::move(*why));
  return r;
}

// A document error: the message at `place` of `text`.
Error document_error(std::string message, Place place, std::string_view text);

template <class T>
inline constexpr bool is_value_v = std::same_as<T, Value>;

template <class T>
Value write_value(const T& v);

template <class T, size_t I>
void write_field(Table& out, const T& rec) {
  static constexpr auto f = std::get<I>(rec::Record<T>::fields);
  const auto& m = rec.*(f.member);
  if constexpr (f.write == rec::WriteRule::OmitNone || f.write == rec::WriteRule::NullWhenNone) {
    if (!m) return;
  } else if constexpr (f.write == rec::WriteRule::SkipIfDefault) {
    if (m == rec::detail::default_of<T>().*(f.member)) return;
  }
  out.insert_or_assign(std::string(f.key), write_value(m));
}

template <class T>
Value write_value(const T& v) {
  using namespace rec::detail;
  if constexpr (is_value_v<T>) {
    return v;
  } else if constexpr (std::same_as<T, bool> || std::same_as<T, double> || std::same_as<T, std::string>) {
    return Value(Value::Data(v));
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    return Value(Value::Data(static_cast<int64_t>(v)));
  } else if constexpr (std::integral<T>) {
    constexpr uint64_t top = std::numeric_limits<int64_t>::max();
    return Value(Value::Data(static_cast<int64_t>(std::min<uint64_t>(v, top))));
  } else if constexpr (rec::is_optional_v<T>) {
    return write_value(*v);  // callers leave out a none
  } else if constexpr (is_vector_v<T>) {
    Array a;
    for (const auto& e : v) a.push_back(write_value(e));
    return Value(Value::Data(std::move(a)));
  } else if constexpr (is_string_map_v<T>) {
    Table t;
    for (const auto& [k, e] : v) t.insert_or_assign(k, write_value(e));
    return Value(Value::Data(std::move(t)));
  } else if constexpr (IsRecord<T>) {
    Table t;
    [&]<size_t... I>(std::index_sequence<I...>) { (write_field<T, I>(t, v), ...); }(std::make_index_sequence<field_count<T>>{});
    return Value(Value::Data(std::move(t)));
  } else if constexpr (IsEnum<T>) {
    return Value(Value::Data(std::string(rec::word(v))));
  } else {
    static_assert(always_false<T>, "this type has no TOML writing");
  }
}

// ---- Schema ----

using Defs = std::map<std::string, nlohmann::ordered_json>;

inline constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// `s` admitting null too.
nlohmann::ordered_json nullable(nlohmann::ordered_json s);
nlohmann::ordered_json ref_to(std::string_view name);

template <class T>
nlohmann::ordered_json schema_of(Defs& defs);

template <class T>
nlohmann::ordered_json record_body(Defs& defs) {
  using R = rec::Record<T>;
  nlohmann::ordered_json def = nlohmann::ordered_json::object();
  if constexpr (requires { R::doc; }) def["description"] = R::doc;
  def["type"] = "object";
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  auto add = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    if (!f.description.empty()) p["description"] = f.description;
    const nlohmann::ordered_json s = schema_of<M>(defs);
    for (const auto& [k, v] : s.items()) p[k] = v;
    if (f.presence == rec::Presence::Defaulted && f.write == rec::WriteRule::Always) {
      p["default"] = to_json(write_value(rec::detail::default_of<T>().*(f.member)));
    }
    if (f.presence == rec::Presence::Required) required.push_back(f.key);
    props[std::string(f.key)] = std::move(p);
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, R::fields);
  def["properties"] = std::move(props);
  if (!required.empty()) def["required"] = std::move(required);
  return def;
}

template <class E>
nlohmann::ordered_json enum_body() {
  using En = rec::Enum<E>;
  nlohmann::ordered_json def = nlohmann::ordered_json::object();
  if constexpr (requires { En::doc; }) def["description"] = En::doc;
  if constexpr (requires { En::docs; }) {
    static_assert(En::docs.size() == En::words.size());
    nlohmann::ordered_json one_of = nlohmann::ordered_json::array();
    for (size_t i = 0; i < En::words.size(); ++i) {
      one_of.push_back({{"type", "string"}, {"const", En::words[i].second}, {"description", En::docs[i]}});
    }
    def["oneOf"] = std::move(one_of);
  } else {
    def["type"] = "string";
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const auto& [value, word] : En::words) words.push_back(word);
    def["enum"] = std::move(words);
  }
  return def;
}

template <class T>
nlohmann::ordered_json schema_of(Defs& defs) {
  using namespace rec::detail;
  using J = nlohmann::ordered_json;
  if constexpr (is_value_v<T>) {
    return J(true);
  } else if constexpr (std::same_as<T, bool>) {
    return J{{"type", "boolean"}};
  } else if constexpr (std::same_as<T, std::string>) {
    return J{{"type", "string"}};
  } else if constexpr (std::same_as<T, double>) {
    return J{{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::integral<T>) {
    constexpr std::string_view name = int_name<T>();
    if constexpr (std::is_signed_v<T>) {
      return J{{"type", "integer"}, {"format", "int" + std::string(name.substr(1))}};
    } else {
      const std::string width(name.substr(1));
      return J{{"type", "integer"}, {"format", "uint" + (width == "size" ? std::string() : width)}, {"minimum", 0}};
    }
  } else if constexpr (rec::is_optional_v<T>) {
    return nullable(schema_of<typename T::value_type>(defs));
  } else if constexpr (is_vector_v<T>) {
    return J{{"type", "array"}, {"items", schema_of<typename T::value_type>(defs)}};
  } else if constexpr (is_string_map_v<T>) {
    return J{{"type", "object"}, {"additionalProperties", schema_of<typename T::mapped_type>(defs)}};
  } else if constexpr (IsRecord<T>) {
    const std::string name(rec::Record<T>::name);
    if (!defs.contains(name)) {
      defs[name] = J::object();  // taken before the body, so a record that reaches itself ends
      defs[name] = record_body<T>(defs);
    }
    return ref_to(name);
  } else if constexpr (IsEnum<T>) {
    const std::string name(rec::Enum<T>::name);
    if (!defs.contains(name)) defs[name] = enum_body<T>();
    return ref_to(name);
  } else {
    static_assert(always_false<T>, "this type has no schema");
  }
}

}  // namespace kiv::toml_source::detail

namespace kiv::toml_source {

template <class T>
std::expected<T, Error> read_document(std::string_view text) {
  auto table = parse(text);
  if (!table) return std::unexpected(std::move(table.error()));
  Value root(Value::Data(std::move(*table)));
  root.place = {1, 1};
  detail::ReadContext cx{.document = true};
  detail::Source src(&root, &cx);
  T out{};
  if (auto r = rec::detail::read_into(src, out); !r) {
    return std::unexpected(detail::document_error(std::move(r.error().message), cx.place, text));
  }
  return out;
}

template <class T>
std::expected<T, Error> read_value(const Value& tree) {
  detail::ReadContext cx{.document = false};
  detail::Source src(&tree, &cx);
  T out{};
  if (auto r = rec::detail::read_into(src, out); !r) {
    return std::unexpected(Error{.message = std::move(r.error().message), .path = std::move(cx.path)});
  }
  return out;
}

template <class T>
Value write(const T& value) {
  return detail::write_value(value);
}

template <class T>
nlohmann::ordered_json schema() {
  detail::Defs defs;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["$schema"] = detail::kDraft;
  out["title"] = rec::Record<T>::name;
  const nlohmann::ordered_json body = detail::record_body<T>(defs);
  for (const auto& [k, v] : body.items()) out[k] = v;
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (auto& [name, def] : defs) all[name] = std::move(def);
  out["$defs"] = std::move(all);
  return out;
}

}  // namespace kiv::toml_source

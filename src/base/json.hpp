// JSON text: a strict reader into a small tree, and the writer of compact and
// pretty text.
//
// The reader follows serde_json byte for byte: the same grammar, the same
// error texts ("EOF while parsing a value", "expected `,` or `}`", ...) and
// the same positions ("... at line 3 column 7": the line counted from 1, the
// column being the number of bytes of that line consumed when reading
// stopped). Nesting deeper than `kMaxDepth` containers is refused with
// "recursion limit exceeded". Unlike serde_json's own value, an object keeps
// every member in source order, repeated keys included, so callers can see
// duplicates; `to_ordered` folds them the way serde_json does (the last value
// wins, at the place of the first).
//
// The writer produces serde_json's output: compact text without blanks, or
// pretty text indented by two spaces; strings escaped as serde_json escapes
// them, floating point numbers in their shortest round-trip form.
//
// Everything here is a pure function of its arguments; values are plain data
// and may be shared between threads as const.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::json {

// Containers nested deeper than this are refused ("recursion limit exceeded").
inline constexpr int kMaxDepth = 128;

// A place in JSON text. Line 0 means the place is not known.
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct Error {
  std::string message;  // the bare text, e.g. "expected value"
  Pos pos;              // where reading stopped, when known
  // "<message> at line <l> column <c>", or the bare message without a position.
  std::string text() const;
};

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// One JSON value. Integers keep their sign apart: `uint64_t` holds every
// integer >= 0, `int64_t` only negative ones; a number with a fraction or an
// exponent, or an integer beyond the 64-bit ranges, is a `double`.
class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(uint64_t u) : data(u) {}
  // A non-negative integer is stored as uint64_t, keeping the invariant above.
  Value(int64_t i) : data(i < 0 ? Data(i) : Data(static_cast<uint64_t>(i))) {}
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(data); }
  template <class T>
  const T* get() const { return std::get_if<T>(&data); }
  template <class T>
  T* get() { return std::get_if<T>(&data); }

  // The value of the last member named `key` of an object, or nullptr (also
  // when this is no object).
  const Value* find(std::string_view key) const;

  Data data;
  // Where reading this value stopped (just after its last byte); unknown for
  // values that were not read from text.
  Pos pos;
};

struct Member {
  std::string key;
  // Where reading stopped after the key: past the closing quote and the
  // blanks after it, at the colon.
  Pos key_pos;
  Value value;
};

// Reads `text` as exactly one JSON value, blanks around it allowed.
std::expected<Value, Error> parse(std::string_view text);

// Converts from and to nlohmann's ordered value. from_ordered gives no
// positions; to_ordered folds repeated keys (the last value wins, at the place
// of the first). Binary values of nlohmann have no JSON form and throw.
Value from_ordered(const nlohmann::ordered_json& j);
nlohmann::ordered_json to_ordered(const Value& v);

// serde_json::to_string: no blanks at all.
std::string write_compact(const nlohmann::ordered_json& j);
// serde_json::to_string_pretty: two-space indent, "key": value, empty
// containers as [] and {}; no line break at the end.
std::string write_pretty(const nlohmann::ordered_json& j);

// A double as serde_json writes it: the shortest text that reads back to the
// same value, "1.0", "1.5", "1e20", "1e-7", "-0.0"; "NaN", "inf" and "-inf"
// for the non-finite values (which the writers put as null).
std::string format_float(double d);

// `text` quoted the way Rust's Debug shows strings: between two `quote`
// characters, with \t \r \n \\ \0 and the quote character escaped by a
// backslash, and characters that do not print (controls, format characters,
// separators other than the space, combining marks, unassigned code points)
// as \u{<lower-case hex>}. Bytes that are not UTF-8 are shown as U+FFFD.
// `quote` is '"' for strings and '\'' for single characters.
std::string debug_quoted(std::string_view text, char quote = '"');

}  // namespace kiv::json

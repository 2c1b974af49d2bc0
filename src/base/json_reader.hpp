// The streaming JSON text reader behind json::parse and rec::read(text).
//
// It is serde_json's deserializer rebuilt: the caller asks for the kind of
// value it expects next (a boolean, a number, a struct ...), and the reader
// either reads it or fails with the text and at the place serde_json would.
// Errors raised by the caller while a value is being read (a number out of a
// field's range, a missing field) are placed the way serde_json places them:
// where reading stood when the value (or its container) was left.
//
// The record layer is its main user; other code should call json::parse or
// rec::read. The `Value`-tree counterpart lives in record_impl.hpp; both
// offer the same operations (the "source" interface documented there).
//
// A reader borrows its text, which must outlive it. One reader, one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"

namespace kiv::json {

// A failure while reading: the message and, for text, the byte offset whose
// position the error reports (none while it is still to be placed, or for
// sources that have no text).
struct Fault {
  std::string message;
  std::optional<size_t> at;
};
template <class T>
using Result = std::expected<T, Fault>;

inline std::unexpected<Fault> fail(std::string message) { return std::unexpected(Fault{std::move(message), {}}); }

using Number = std::variant<uint64_t, int64_t, double>;

// serde's descriptions of an offending value ("<found>") and its error texts.
std::string describe(const Number& n);       // "integer `5`", "floating point `1.5`"
std::string describe(std::string_view text);  // string "a\tb" (Rust Debug form)
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

inline constexpr std::string_view kExpectVariant = "variant identifier";
inline constexpr std::string_view kExpectUnit = "unit";

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Access to the elements of an array being read; next() leaves the reader
  // at the next element (returned), or gives nullptr after the last.
  class Seq {
   public:
    explicit Seq(Reader& r) : r_(r) {}
    Result<Reader*> next();

   private:
    Reader& r_;
    bool first_ = true;
  };

  // Access to the members of an object being read: next_key() gives the next
  // key (nullopt after the last); value() then leaves the reader at its value.
  class Map {
   public:
    explicit Map(Reader& r) : r_(r) {}
    Result<std::optional<std::string>> next_key();
    Result<Reader*> value();
    Result<void> skip_value();

   private:
    Reader& r_;
    bool first_ = true;
  };

  Result<bool> read_bool(std::string_view expected);
  Result<std::string> read_string(std::string_view expected) {
    return read_str(expected, [](std::string s) -> Result<std::string> { return s; });
  }
  // Reads a number and hands it to `visit` (which may refuse it).
  template <class F>
  auto read_number(std::string_view expected, F&& visit) -> decltype(visit(Number{}));
  // Reads a string and hands it to `visit` (which may refuse it).
  template <class F>
  auto read_str(std::string_view expected, F&& visit) -> decltype(visit(std::string{}));
  // For an optional value: consumes a null and says so, or reads nothing.
  Result<bool> read_none();
  // Any value, as a tree with positions.
  Result<Value> read_any();
  // Passes over one value, checking only that it is JSON.
  Result<void> skip();

  // A struct: an object (visit_map(Map&)), or with `array_form` an array
  // (visit_seq(Seq&)); anything else is a type error naming `expected`.
  template <class M, class S>
  Result<void> read_struct(std::string_view expected, bool array_form, M&& visit_map, S&& visit_seq);
  template <class S>
  Result<void> read_seq(std::string_view expected, S&& visit_seq);
  template <class M>
  Result<void> read_map(std::string_view expected, M&& visit_map);
  // A unit enumeration: "word" or {"word": null}; `resolve` turns the word
  // into the value or refuses it.
  template <class F>
  auto read_variant(F&& resolve) -> decltype(resolve(std::string{}));

  // After the top-level value: only blanks may follow.
  Result<void> end();
  // The error for a fault, placed in the text.
  Error error(const Fault& f);

 private:
  // The next byte after blanks, not consumed; nullopt at the end.
  std::optional<char> parse_whitespace();
  void eat() { ++index_; }
  Fault fault_here(std::string_view message) const;  // at the bytes consumed
  Fault fault_peek(std::string_view message) const;  // one byte further
  Fault fix(Fault f) const;
  Fault peek_invalid_type(std::string_view expected);
  Result<void> enter(); // one container level deeper; refused past the limit
  void leave() { ++remaining_depth_; }
  Result<void> end_seq();
  Result<void> end_map();
  // Passes the comma before the next element of a container that `close`
  // ends (none before the first, after which `first` is cleared): nullopt at
  // the close, else the element's first byte, not consumed.
  Result<std::optional<char>> next_element(bool& first, char close, std::string_view eof,
                                           std::string_view expected_comma_or_close);
  Result<void> parse_object_colon();
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_number();
  Result<Number> parse_integer(bool positive);
  Result<Number> parse_number_tail(bool positive, uint64_t significand);
  Result<double> parse_long_integer(bool positive, uint64_t significand);
  Result<double> parse_decimal(bool positive, uint64_t significand, int exponent);
  Result<double> parse_decimal_overflow(bool positive, uint64_t significand, int exponent);
  Result<double> parse_exponent(bool positive, uint64_t significand, int exponent);
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  Result<double> f64_from_parts(bool positive, uint64_t significand, int exponent);
  Result<std::string> parse_str();
  Result<void> parse_escape(std::string& out);
  Result<void> parse_unicode_escape(std::string& out);
  Result<uint16_t> decode_hex_escape();
  Result<void> ignore_integer();
  Result<void> ignore_decimal();
  Result<void> ignore_exponent();
  Result<void> ignore_str();
  Result<void> ignore_escape();
  Result<Value> read_any_inner();
  Pos pos_at(size_t index);

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
  // Cache for pos_at: the position of byte offset cache_index_.
  size_t cache_index_ = 0;
  Pos cache_pos_{1, 0};
};

template <class F>
auto Reader::read_number(std::string_view expected, F&& visit) -> decltype(visit(Number{})) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek("EOF while parsing a value"));
  if (*peek != '-' && (*peek < '0' || *peek > '9')) return std::unexpected(peek_invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  auto r = visit(*n);
  if (!r) return std::unexpected(fix(std::move(r.error())));
  return r;
}

template <class F>
auto Reader::read_str(std::string_view expected, F&& visit) -> decltype(visit(std::string{})) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek("EOF while parsing a value"));
  if (*peek != '"') return std::unexpected(peek_invalid_type(expected));
  eat();
  auto s = parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  auto r = visit(std::move(*s));
  if (!r) return std::unexpected(fix(std::move(r.error())));
  return r;
}

template <class M, class S>
Result<void> Reader::read_struct(std::string_view expected, bool array_form, M&& visit_map, S&& visit_seq) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek("EOF while parsing a value"));
  Result<void> r;
  if (*peek == '[' && array_form) {
    if (auto d = enter(); !d) return d;
    eat();
    Seq seq(*this);
    Result<void> ret = visit_seq(seq);
    leave();
    Result<void> end = end_seq();  // runs even after a failure, as it moves the place of the error
    r = !ret ? ret : end;
  } else if (*peek == '{') {
    if (auto d = enter(); !d) return d;
    eat();
    Map map(*this);
    Result<void> ret = visit_map(map);
    leave();
    Result<void> end = end_map();
    r = !ret ? ret : end;
  } else {
    r = std::unexpected(peek_invalid_type(expected));
  }
  if (!r) return std::unexpected(fix(std::move(r.error())));
  return r;
}

template <class S>
Result<void> Reader::read_seq(std::string_view expected, S&& visit_seq) {
  auto never = [](Map&) -> Result<void> { return {}; };
  auto peek = parse_whitespace();
  if (peek == '{') return std::unexpected(fix(peek_invalid_type(expected)));
  return read_struct(expected, true, never, visit_seq);
}

template <class M>
Result<void> Reader::read_map(std::string_view expected, M&& visit_map) {
  auto never = [](Seq&) -> Result<void> { return {}; };
  return read_struct(expected, false, visit_map, never);
}

template <class F>
auto Reader::read_variant(F&& resolve) -> decltype(resolve(std::string{})) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek("EOF while parsing a value"));
  if (*peek == '"') return read_str(kExpectVariant, resolve);
  if (*peek != '{') return std::unexpected(fault_peek("expected value"));
  if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
  eat();
  auto value = read_str(kExpectVariant, resolve);
  if (!value) return value;
  if (auto c = parse_object_colon(); !c) return std::unexpected(std::move(c.error()));
  auto next = parse_whitespace();
  if (next == 'n') {
    eat();
    if (auto n = parse_ident("ull"); !n) return std::unexpected(std::move(n.error()));
  } else if (!next) {
    return std::unexpected(fault_peek("EOF while parsing a value"));
  } else {
    return std::unexpected(fix(peek_invalid_type(kExpectUnit)));
  }
  leave();
  auto close = parse_whitespace();
  if (!close) return std::unexpected(fault_here("EOF while parsing an object"));
  if (*close != '}') return std::unexpected(fault_here("expected value"));
  eat();
  return value;
}

}  // namespace kiv::json

// The text reader. Each function mirrors the serde_json routine of the same
// name, so that errors come out with the same text at the same place; where
// serde_json consumes a byte before reporting, so does this code.
#include "base/json_reader.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/utf8.hpp"

namespace kiv::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// Powers of ten 1e0 ... 1e308, each the double nearest to it.
const std::array<double, 309>& pow10_table() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      const std::string text = "1e" + std::to_string(i);
      std::from_chars(text.data(), text.data() + text.size(), t[i]);
    }
    return t;
  }();
  return table;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// serde_json's overflow!(a * 10 + b, max).
template <class T>
bool overflows(T a, T b, T max) {
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// Bytes that end a run of plain string content.
bool needs_escape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value value_of(const Number& n) {
  return std::visit([](auto x) { return Value(x); }, n);
}

}  // namespace

// ---- positions and faults ----

Pos Reader::pos_at(size_t index) {
  if (index < cache_index_) {
    cache_index_ = 0;
    cache_pos_ = Pos{1, 0};
  }
  for (; cache_index_ < index; ++cache_index_) {
    if (text_[cache_index_] == '\n') {
      ++cache_pos_.line;
      cache_pos_.column = 0;
    } else {
      ++cache_pos_.column;
    }
  }
  return cache_pos_;
}

Fault Reader::fault_here(std::string_view message) const { return Fault{std::string(message), index_}; }

Fault Reader::fault_peek(std::string_view message) const {
  return Fault{std::string(message), std::min(text_.size(), index_ + 1)};
}

Fault Reader::fix(Fault f) const {
  if (!f.at) f.at = index_;
  return f;
}

Error Reader::error(const Fault& f) { return Error{f.message, f.at ? pos_at(*f.at) : Pos{}}; }

std::optional<char> Reader::parse_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(fault_peek("recursion limit exceeded"));
  return {};
}

Result<void> Reader::end() {
  if (parse_whitespace()) return std::unexpected(fault_peek(kTrailingCharacters));
  return {};
}

Result<void> Reader::end_seq() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek(kEofList));
  if (*peek == ']') {
    eat();
    return {};
  }
  if (*peek == ',') {
    eat();
    auto next = parse_whitespace();
    return std::unexpected(fault_peek(next == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(fault_peek(kTrailingCharacters));
}

Result<void> Reader::end_map() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek(kEofObject));
  if (*peek == '}') {
    eat();
    return {};
  }
  return std::unexpected(fault_peek(*peek == ',' ? kTrailingComma : kTrailingCharacters));
}

Result<void> Reader::parse_object_colon() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek(kEofObject));
  if (*peek != ':') return std::unexpected(fault_peek(kExpectedColon));
  eat();
  return {};
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(fault_here(kEofValue));
    if (text_[index_++] != expected) return std::unexpected(fault_here("expected ident"));
  }
  return {};
}

Fault Reader::peek_invalid_type(std::string_view expected) {
  const char c = index_ < text_.size() ? text_[index_] : '\0';
  std::string found;
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
    if (auto r = parse_ident(rest); !r) return r.error();
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return n.error();
    found = describe(*n);
  } else if (c == '"') {
    eat();
    auto s = parse_str();
    if (!s) return s.error();
    found = describe(*s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return fault_peek(kExpectedValue);
  }
  return fix(Fault{invalid_type(found, expected), {}});
}

// ---- scalars ----

Result<bool> Reader::read_bool(std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek(kEofValue));
  if (*peek == 't' || *peek == 'f') {
    eat();
    if (auto r = parse_ident(*peek == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
    return *peek == 't';
  }
  return std::unexpected(peek_invalid_type(expected));
}

Result<bool> Reader::read_none() {
  if (parse_whitespace() != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// ---- numbers ----

Result<Number> Reader::parse_number() {
  if (index_ < text_.size() && text_[index_] == '-') {
    eat();
    return parse_integer(false);
  }
  return parse_integer(true);
}

Result<Number> Reader::parse_integer(bool positive) {
  if (index_ >= text_.size()) return std::unexpected(fault_here(kEofValue));
  const char c = text_[index_++];
  if (c == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) return std::unexpected(fault_peek(kInvalidNumber));
    return parse_number_tail(positive, 0);
  }
  if (c < '1' || c > '9') return std::unexpected(fault_here(kInvalidNumber));
  uint64_t significand = static_cast<uint64_t>(c - '0');
  while (index_ < text_.size() && is_digit(text_[index_])) {
    const auto digit = static_cast<uint64_t>(text_[index_] - '0');
    if (overflows(significand, digit, std::numeric_limits<uint64_t>::max())) {
      auto f = parse_long_integer(positive, significand);
      if (!f) return std::unexpected(std::move(f.error()));
      return *f;
    }
    eat();
    significand = significand * 10 + digit;
  }
  return parse_number_tail(positive, significand);
}

Result<Number> Reader::parse_number_tail(bool positive, uint64_t significand) {
  const char c = index_ < text_.size() ? text_[index_] : '\0';
  Result<double> f;
  if (c == '.') {
    f = parse_decimal(positive, significand, 0);
  } else if (c == 'e' || c == 'E') {
    f = parse_exponent(positive, significand, 0);
  } else if (positive) {
    return significand;
  } else {
    const auto neg = static_cast<int64_t>(uint64_t{0} - significand);
    // -0 and magnitudes beyond i64 become floating point, as in serde_json.
    if (neg >= 0) return -static_cast<double>(significand);
    return neg;
  }
  if (!f) return std::unexpected(std::move(f.error()));
  return *f;
}

Result<double> Reader::parse_long_integer(bool positive, uint64_t significand) {
  int exponent = 0;
  while (true) {
    const char c = index_ < text_.size() ? text_[index_] : '\0';
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

Result<double> Reader::parse_decimal(bool positive, uint64_t significand, int exponent_before) {
  eat();  // '.'
  int exponent_after = 0;
  while (index_ < text_.size() && is_digit(text_[index_])) {
    const auto digit = static_cast<uint64_t>(text_[index_] - '0');
    if (overflows(significand, digit, std::numeric_limits<uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
    }
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  if (exponent_after == 0) {
    return std::unexpected(fault_peek(index_ < text_.size() ? kInvalidNumber : kEofValue));
  }
  const int exponent = exponent_before + exponent_after;
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    return parse_exponent(positive, significand, exponent);
  }
  return f64_from_parts(positive, significand, exponent);
}

Result<double> Reader::parse_decimal_overflow(bool positive, uint64_t significand, int exponent) {
  while (index_ < text_.size() && is_digit(text_[index_])) eat();
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    return parse_exponent(positive, significand, exponent);
  }
  return f64_from_parts(positive, significand, exponent);
}

Result<double> Reader::parse_exponent(bool positive, uint64_t significand, int starting_exp) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
    positive_exp = text_[index_] == '+';
    eat();
  }
  if (index_ >= text_.size()) return std::unexpected(fault_here(kEofValue));
  const char first = text_[index_++];
  if (!is_digit(first)) return std::unexpected(fault_here(kInvalidNumber));
  int exp = first - '0';
  while (index_ < text_.size() && is_digit(text_[index_])) {
    const int digit = text_[index_] - '0';
    eat();
    if (overflows(exp, digit, INT_MAX)) return parse_exponent_overflow(positive, significand == 0, positive_exp);
    exp = exp * 10 + digit;
  }
  const int64_t wide = positive_exp ? int64_t{starting_exp} + exp : int64_t{starting_exp} - exp;
  const int final_exp = static_cast<int>(std::clamp<int64_t>(wide, INT_MIN, INT_MAX));
  return f64_from_parts(positive, significand, final_exp);
}

Result<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  if (!zero_significand && positive_exp) return std::unexpected(fault_here(kNumberOutOfRange));
  while (index_ < text_.size() && is_digit(text_[index_])) eat();
  return positive ? 0.0 : -0.0;
}

// serde_json's default (not correctly rounded) conversion, kept so that the
// value shown in an error is the one serde_json shows.
Result<double> Reader::f64_from_parts(bool positive, uint64_t significand, int exponent) {
  const auto& pow10 = pow10_table();
  double f = static_cast<double>(significand);
  int64_t e = exponent;
  while (true) {
    const uint64_t magnitude = e < 0 ? static_cast<uint64_t>(-e) : static_cast<uint64_t>(e);
    if (magnitude < pow10.size()) {
      if (e >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f)) return std::unexpected(fault_here(kNumberOutOfRange));
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    if (f == 0.0) break;
    if (e >= 0) return std::unexpected(fault_here(kNumberOutOfRange));
    f /= 1e308;
    e += 308;
  }
  return positive ? f : -f;
}

// ---- strings ----

Result<std::string> Reader::parse_str() {
  std::string out;
  size_t start = index_;
  while (true) {
    while (index_ < text_.size() && !needs_escape(text_[index_])) ++index_;
    if (index_ == text_.size()) return std::unexpected(fault_here(kEofString));
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!utf8::is_valid(out)) return std::unexpected(fault_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto r = parse_escape(out); !r) return std::unexpected(std::move(r.error()));
      start = index_;
    } else {
      ++index_;
      return std::unexpected(fault_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

Result<void> Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(fault_here(kEofString));
  switch (text_[index_++]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(fault_here("invalid escape"));
  }
  return {};
}

Result<uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(fault_here(kEofString));
  }
  unsigned value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(text_[index_ + k]);
    ok = ok && d >= 0;
    value = value * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
  }
  index_ += 4;
  if (!ok) return std::unexpected(fault_here("invalid escape"));
  return static_cast<uint16_t>(value);
}

Result<void> Reader::parse_unicode_escape(std::string& out) {
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(fault_here("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    utf8::append(out, *n);
    return {};
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return std::unexpected(fault_here(kEofString));
    if (text_[index_++] != expected) return std::unexpected(fault_here("unexpected end of hex escape"));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(fault_here("lone leading surrogate in hex escape"));
  utf8::append(out, ((static_cast<uint32_t>(*n - 0xD800) << 10) | static_cast<uint32_t>(*n2 - 0xDC00)) + 0x10000);
  return {};
}

// ---- passing over a value (serde_json's ignore_value) ----

Result<void> Reader::ignore_integer() {
  const char c = index_ < text_.size() ? text_[index_++] : '\0';
  if (c == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) return std::unexpected(fault_peek(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) eat();
  } else {
    return std::unexpected(fault_here(kInvalidNumber));
  }
  const char next = index_ < text_.size() ? text_[index_] : '\0';
  if (next == '.') return ignore_decimal();
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Result<void> Reader::ignore_decimal() {
  eat();
  bool digit = false;
  while (index_ < text_.size() && is_digit(text_[index_])) {
    eat();
    digit = true;
  }
  if (!digit) return std::unexpected(fault_peek(kInvalidNumber));
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) return ignore_exponent();
  return {};
}

Result<void> Reader::ignore_exponent() {
  eat();
  if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) eat();
  const char c = index_ < text_.size() ? text_[index_++] : '\0';
  if (!is_digit(c)) return std::unexpected(fault_here(kInvalidNumber));
  while (index_ < text_.size() && is_digit(text_[index_])) eat();
  return {};
}

Result<void> Reader::ignore_escape() {
  if (index_ >= text_.size()) return std::unexpected(fault_here(kEofString));
  switch (text_[index_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      auto n = decode_hex_escape();
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
    default:
      return std::unexpected(fault_here("invalid escape"));
  }
}

Result<void> Reader::ignore_str() {
  while (true) {
    while (index_ < text_.size() && !needs_escape(text_[index_])) ++index_;
    if (index_ == text_.size()) return std::unexpected(fault_here(kEofString));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(fault_here("control character (\\u0000-\\u001F) found while parsing a string"));
    ++index_;
    if (auto r = ignore_escape(); !r) return r;
  }
}

Result<void> Reader::skip() {
  // Open containers, innermost last; no depth limit here, as in serde_json.
  std::string frames;
  std::optional<char> enclosing;
  while (true) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(fault_peek(kEofValue));
    std::optional<char> frame;
    switch (*peek) {
      case 'n': case 't': case 'f': {
        eat();
        const std::string_view rest = *peek == 'n' ? "ull" : *peek == 't' ? "rue" : "alse";
        if (auto r = parse_ident(rest); !r) return r;
        break;
      }
      case '-':
        eat();
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[': case '{':
        if (enclosing) frames += *enclosing;
        enclosing.reset();
        eat();
        frame = *peek;
        break;
      default:
        if (!is_digit(*peek)) return std::unexpected(fault_peek(kExpectedValue));
        if (auto r = ignore_integer(); !r) return r;
    }
    bool accept_comma;
    char current;
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      current = frames.back();
      frames.pop_back();
    } else {
      return {};
    }
    while (true) {
      auto next = parse_whitespace();
      if (!next) return std::unexpected(fault_peek(current == '[' ? kEofList : kEofObject));
      if (*next == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*next == ']' && current == '[') || (*next == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(fault_peek(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      eat();
      if (frames.empty()) return {};
      current = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    if (current == '{') {
      auto key = parse_whitespace();
      if (!key) return std::unexpected(fault_peek(kEofObject));
      if (*key != '"') return std::unexpected(fault_peek(kKeyMustBeAString));
      eat();
      if (auto r = ignore_str(); !r) return r;
      if (auto r = parse_object_colon(); !r) return r;
    }
    enclosing = current;
  }
}

// ---- containers ----

Result<std::optional<char>> Reader::next_element(bool& first, char close, std::string_view eof,
                                                 std::string_view expected_comma_or_close) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek(eof));
  if (*peek == close) return std::nullopt;
  if (*peek == ',' && !first) {
    eat();
    peek = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(fault_peek(expected_comma_or_close));
  }
  if (!peek) return std::unexpected(fault_peek(kEofValue));
  if (*peek == close) return std::unexpected(fault_peek(kTrailingComma));
  return peek;
}

Result<Reader*> Reader::Seq::next() {
  auto peek = r_.next_element(first_, ']', kEofList, kExpectedListCommaOrEnd);
  if (!peek) return std::unexpected(std::move(peek.error()));
  if (!*peek) return nullptr;
  return &r_;
}

Result<std::optional<std::string>> Reader::Map::next_key() {
  auto peek = r_.next_element(first_, '}', kEofObject, kExpectedObjectCommaOrEnd);
  if (!peek) return std::unexpected(std::move(peek.error()));
  if (!*peek) return std::nullopt;
  if (**peek != '"') return std::unexpected(r_.fault_peek(kKeyMustBeAString));
  r_.eat();
  auto key = r_.parse_str();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

Result<Reader*> Reader::Map::value() {
  if (auto r = r_.parse_object_colon(); !r) return std::unexpected(std::move(r.error()));
  return &r_;
}

Result<void> Reader::Map::skip_value() {
  if (auto r = r_.parse_object_colon(); !r) return r;
  return r_.skip();
}

Result<Value> Reader::read_any() {
  auto v = read_any_inner();
  if (!v) return std::unexpected(fix(std::move(v.error())));
  v->pos = pos_at(index_);
  return v;
}

Result<Value> Reader::read_any_inner() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(fault_peek(kEofValue));
  switch (*peek) {
    case 'n': case 't': case 'f': {
      eat();
      const std::string_view rest = *peek == 'n' ? "ull" : *peek == 't' ? "rue" : "alse";
      if (auto r = parse_ident(rest); !r) return std::unexpected(std::move(r.error()));
      return *peek == 'n' ? Value() : Value(*peek == 't');
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(*s));
    }
    case '[': {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      Array items;
      Seq seq(*this);
      Result<void> ret;
      while (ret) {
        auto el = seq.next();
        if (!el) {
          ret = std::unexpected(std::move(el.error()));
        } else if (!*el) {
          break;
        } else if (auto item = read_any(); item) {
          items.push_back(std::move(*item));
        } else {
          ret = std::unexpected(std::move(item.error()));
        }
      }
      leave();
      auto end = end_seq();
      if (!ret) return std::unexpected(std::move(ret.error()));
      if (!end) return std::unexpected(std::move(end.error()));
      return Value(std::move(items));
    }
    case '{': {
      if (auto d = enter(); !d) return std::unexpected(std::move(d.error()));
      eat();
      Object members;
      Map map(*this);
      Result<void> ret;
      while (ret) {
        auto key = map.next_key();
        if (!key) {
          ret = std::unexpected(std::move(key.error()));
          break;
        }
        if (!*key) break;
        parse_whitespace();
        Member m{std::move(**key), pos_at(index_), {}};
        if (auto colon = parse_object_colon(); !colon) {
          ret = colon;
        } else if (auto item = read_any(); item) {
          m.value = std::move(*item);
          members.push_back(std::move(m));
        } else {
          ret = std::unexpected(std::move(item.error()));
        }
      }
      leave();
      auto end = end_map();
      if (!ret) return std::unexpected(std::move(ret.error()));
      if (!end) return std::unexpected(std::move(end.error()));
      return Value(std::move(members));
    }
    default:
      if (*peek != '-' && !is_digit(*peek)) return std::unexpected(fault_peek(kExpectedValue));
      auto n = parse_number();
      if (!n) return std::unexpected(std::move(n.error()));
      return value_of(*n);
  }
}

}  // namespace kiv::json

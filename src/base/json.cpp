#include "base/json.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace kiv::json {

namespace {

// Unicode's Other_Grapheme_Extend code points: with the non-spacing and
// enclosing marks they make up Grapheme_Extend.
bool other_grapheme_extend(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57}, {0x0BBE, 0x0BBE},
      {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6}, {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57},
      {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF}, {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F},
      {0xFF9E, 0xFF9F}, {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
      {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}, {0xE0020, 0xE007F}};
  for (const auto& [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Rust's char::escape_debug decision: whether c is shown as \u{...}.
bool shown_as_unicode_escape(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  const auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  switch (cat) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return other_grapheme_extend(c);
  }
}

void write_escaped(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      // Text that is not UTF-8 is written with U+FFFD in its place.
      const utf8::Decoded d = utf8::decode_at(s, i);
      utf8::append(out, d.ch);
      i += d.len;
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

// Appends j; indent < 0 writes compact text, else pretty text at `depth`.
void write(std::string& out, const nlohmann::ordered_json& j, int indent, int depth) {
  using T = nlohmann::ordered_json::value_t;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (j.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(j.get<int64_t>()); break;
    case T::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
    case T::number_float: {
      const double d = j.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      break;
    }
    case T::string: write_escaped(out, j.get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        if (indent >= 0) newline(depth + 1);
        write(out, e, indent, depth + 1);
        first = false;
      }
      if (!first && indent >= 0) newline(depth);
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ',';
        if (indent >= 0) newline(depth + 1);
        write_escaped(out, k);
        out += indent >= 0 ? ": " : ":";
        write(out, e, indent, depth + 1);
        first = false;
      }
      if (!first && indent >= 0) newline(depth);
      out += '}';
      break;
    }
    case T::binary:
    case T::discarded:
      throw std::logic_error("JSON value without a text form");
  }
}

constexpr int kPrettyIndent = 2;

}  // namespace

std::string Error::text() const {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

const Value* Value::find(std::string_view key) const {
  const auto* members = get<Object>();
  if (!members) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::expected<Value, Error> parse(std::string_view text) {
  Reader reader(text);
  auto v = reader.read_any();
  Result<void> end = v ? reader.end() : Result<void>();
  if (!v) return std::unexpected(reader.error(v.error()));
  if (!end) return std::unexpected(reader.error(end.error()));
  return std::move(*v);
}

Value from_ordered(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<int64_t>());
    case T::number_unsigned: return Value(j.get<uint64_t>());
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::array: {
      Array items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(from_ordered(e));
      return Value(std::move(items));
    }
    case T::object: {
      Object members;
      members.reserve(j.size());
      for (const auto& [k, e] : j.items()) members.push_back(Member{k, {}, from_ordered(e)});
      return Value(std::move(members));
    }
    case T::binary:
    case T::discarded:
      break;
  }
  throw std::logic_error("JSON value without a text form");
}

nlohmann::ordered_json to_ordered(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Array>) {
          nlohmann::ordered_json a = nlohmann::ordered_json::array();
          for (const auto& e : x) a.push_back(to_ordered(e));
          return a;
        } else if constexpr (std::is_same_v<X, Object>) {
          nlohmann::ordered_json o = nlohmann::ordered_json::object();
          for (const auto& m : x) o[m.key] = to_ordered(m.value);
          return o;
        } else {
          return x;
        }
      },
      v.data);
}

std::string write_compact(const nlohmann::ordered_json& j) {
  std::string out;
  write(out, j, -1, 0);
  return out;
}

std::string write_pretty(const nlohmann::ordered_json& j) {
  std::string out;
  write(out, j, kPrettyIndent, 0);
  return out;
}

// The layout rules of the ryu crate's formatting, which serde_json uses.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]D[.DDD]e(+|-)XX
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quoted(std::string_view text, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = utf8::decode_at(text, i);
    i += len;
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (shown_as_unicode_escape(c)) {
      std::string hex;
      for (char32_t v = c; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
      out += "\\u{" + hex + "}";
    } else {
      utf8::append(out, c);
    }
  }
  out += quote;
  return out;
}

// ---- serde's texts ----

std::string describe(const Number& n) {
  if (auto u = std::get_if<uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
  if (auto i = std::get_if<int64_t>(&n)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + format_float(std::get<double>(n)) + "`";
}

std::string describe(std::string_view text) { return "string " + debug_quoted(text); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace kiv::json

// The machinery behind record.hpp; include record.hpp, not this file.
//
// Reading is written once against a "source", the thing a value is read
// from. A source offers (Result = json::Result, failures are json::Fault):
//   read_bool(expected) -> Result<bool>
//   read_number(expected, visit) -> visit(json::Number)
//   read_str(expected, visit) -> visit(std::string)
//   read_string(expected) -> Result<std::string>
//   read_none() -> Result<bool>          // consumed a null for an optional
//   read_any() -> Result<json::Value>
//   read_struct(expected, array_form, visit_map(Map&), visit_seq(Seq&))
//   read_seq(expected, visit_seq(Seq&)), read_map(expected, visit_map(Map&))
//   read_variant(resolve(std::string)) -> resolve's result
//   end() -> Result<void>; error(Fault) -> json::Error
// with Seq::next() -> Result<Source*> (nullptr after the last element) and
// Map::next_key() -> Result<optional<string>>, Map::value() -> Result<Source*>,
// Map::skip_value(). json::Reader is the text source (serde_json::from_str),
// ValueSource below the tree source (serde_json::from_value); another format
// (TOML) plugs in by offering the same operations with its own texts.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"

namespace kiv::rec::detail {

using json::fail;
using json::Fault;
using json::Result;

class ValueSeq;
class ValueMap;

// Reads a json::Value tree the way serde_json reads its own value type.
class ValueSource {
 public:
  using Seq = ValueSeq;
  using Map = ValueMap;

  explicit ValueSource(const json::Value* v) : v_(v) {}

  Result<bool> read_bool(std::string_view expected) const;
  Result<std::string> read_string(std::string_view expected) const;
  Result<bool> read_none() const { return v_->is<std::nullptr_t>(); }
  Result<json::Value> read_any() const { return *v_; }
  Result<void> end() const { return {}; }
  json::Error error(const Fault& f) const { return {f.message, {}}; }

  template <class F>
  auto read_number(std::string_view expected, F&& visit) const -> decltype(visit(json::Number{})) {
    if (auto u = v_->get<uint64_t>()) return visit(*u);
    if (auto i = v_->get<int64_t>()) return visit(*i);
    if (auto d = v_->get<double>()) return visit(*d);
    return std::unexpected(invalid(expected));
  }
  template <class F>
  auto read_str(std::string_view expected, F&& visit) const -> decltype(visit(std::string{})) {
    if (auto s = v_->get<std::string>()) return visit(*s);
    return std::unexpected(invalid(expected));
  }
  template <class M, class S>
  Result<void> read_struct(std::string_view expected, bool array_form, M&& visit_map, S&& visit_seq);
  template <class S>
  Result<void> read_seq(std::string_view expected, S&& visit_seq);
  template <class M>
  Result<void> read_map(std::string_view expected, M&& visit_map);
  template <class F>
  auto read_variant(F&& resolve) const -> decltype(resolve(std::string{})) {
    if (auto s = v_->get<std::string>()) return resolve(*s);
    auto o = v_->get<json::Object>();
    if (!o) return std::unexpected(invalid("string or map"));
    if (o->size() != 1) return fail(json::invalid_value("map", "map with a single key"));
    auto value = resolve(o->front().key);
    if (!value) return value;
    if (!o->front().value.is<std::nullptr_t>()) {
      return std::unexpected(ValueSource(&o->front().value).invalid(json::kExpectUnit));
    }
    return value;
  }

 private:
  Fault invalid(std::string_view expected) const;
  const json::Value* v_;
};

class ValueSeq {
 public:
  explicit ValueSeq(const json::Array& a) : a_(a) {}
  Result<ValueSource*> next() {
    if (i_ == a_.size()) return nullptr;
    child_ = ValueSource(&a_[i_++]);
    return &child_;
  }
  size_t remaining() const { return a_.size() - i_; }

 private:
  const json::Array& a_;
  size_t i_ = 0;
  ValueSource child_{nullptr};
};

// Members in order; a key given more than once is seen once, at its first
// place, with its last value (serde_json's map keeps it so).
class ValueMap {
 public:
  explicit ValueMap(const json::Object& o);
  Result<std::optional<std::string>> next_key();
  Result<ValueSource*> value();
  Result<void> skip_value() { return {}; }

 private:
  const json::Object& o_;
  size_t i_ = 0;        // next member to look at
  size_t current_ = 0;  // member whose value value() gives
  // key -> indexes of its first and last member
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> places_;
  ValueSource child_{nullptr};
};

template <class M, class S>
Result<void> ValueSource::read_struct(std::string_view expected, bool array_form, M&& visit_map, S&& visit_seq) {
  if (auto a = v_->get<json::Array>(); a && array_form) {
    ValueSeq seq(*a);
    if (auto r = visit_seq(seq); !r) return r;
    if (seq.remaining() != 0) return fail(json::invalid_length(a->size(), "fewer elements in array"));
    return {};
  }
  if (auto o = v_->get<json::Object>()) {
    ValueMap map(*o);
    return visit_map(map);
  }
  return std::unexpected(invalid(expected));
}

template <class S>
Result<void> ValueSource::read_seq(std::string_view expected, S&& visit_seq) {
  auto never = [](ValueMap&) -> Result<void> { return {}; };
  if (v_->is<json::Object>()) return std::unexpected(invalid(expected));
  return read_struct(expected, true, never, visit_seq);
}

template <class M>
Result<void> ValueSource::read_map(std::string_view expected, M&& visit_map) {
  auto never = [](ValueSeq&) -> Result<void> { return {}; };
  return read_struct(expected, false, visit_map, never);
}

template <class T>
inline constexpr bool always_false = false;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

template <class T>
inline constexpr bool is_string_map_v = false;
template <class T>
inline constexpr bool is_string_map_v<std::map<std::string, T>> = true;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept IsEnum = requires { Enum<T>::words; };

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::same_as<T, Usize>) return "usize";
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// A number as integer type T, or serde's error for it.
template <class T>
Result<T> to_int(const json::Number& n) {
  if (auto u = std::get_if<uint64_t>(&n)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
  } else if (auto i = std::get_if<int64_t>(&n)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(*i);
    }
  } else {
    return fail(json::invalid_type(json::describe(n), int_name<T>()));
  }
  return fail(json::invalid_value(json::describe(n), int_name<T>()));
}

inline double to_double(const json::Number& n) {
  return std::visit([](auto x) { return static_cast<double>(x); }, n);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string struct_expecting(std::string_view name);
std::string struct_expecting(std::string_view name, size_t fields);

template <class T>
constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr Policy policy_of() {
  if constexpr (requires { Record<T>::policy; }) {
    return Record<T>::policy;
  } else {
    return Policy{};
  }
}

template <class T>
constexpr std::array<std::string_view, field_count<T>> keys_of() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, field_count<T>>{f.key...}; },
                    Record<T>::fields);
}

template <class T>
inline constexpr auto record_keys = keys_of<T>();

template <class E>
constexpr auto words_of() {
  std::array<std::string_view, Enum<E>::words.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = Enum<E>::words[i].second;
  return out;
}

template <class T>
const T& default_of() {
  static const T value{};
  return value;
}

template <class Src, class T>
Result<void> read_into(Src& src, T& out);

template <class Src, class T, class F>
Result<void> read_field(Src& src, T& obj, const F& f) {
  return read_into(src, obj.*(f.member));
}

template <class Src, class T>
Result<void> read_field_at(Src& src, T& obj, size_t index) {
  Result<void> r;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (r = read_field(src, obj, std::get<I>(Record<T>::fields)), true) : false) || ...);
  }(std::make_index_sequence<field_count<T>>{});
  return r;
}

template <class Src, class T>
Result<void> read_record(Src& src, T& out) {
  constexpr size_t N = field_count<T>;
  constexpr Policy policy = policy_of<T>();
  constexpr const auto& keys = record_keys<T>;
  static const std::string expecting = struct_expecting(Record<T>::name);
  T result{};

  auto visit_map = [&](auto& map) -> Result<void> {
    std::array<bool, N> seen{};
    while (true) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::string& k = **key;
      size_t index = 0;
      while (index < N && keys[index] != k) ++index;
      if (index == N) {
        if (policy.unknown == Unknown::Refuse) return fail(unknown_field(k, keys));
        if (auto s = map.skip_value(); !s) return s;
        continue;
      }
      if (seen[index] && policy.duplicates == Duplicates::Refuse) return fail(duplicate_field(k));
      seen[index] = true;
      auto sub = map.value();
      if (!sub) return std::unexpected(std::move(sub.error()));
      if (auto r = read_field_at(**sub, result, index); !r) return r;
    }
    Result<void> r;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((seen[I] || std::get<I>(Record<T>::fields).presence != Presence::Required ||
        (r = fail(missing_field(keys[I])), false)) &&
       ...);
    }(std::make_index_sequence<N>{});
    return r;
  };

  auto visit_seq = [&](auto& seq) -> Result<void> {
    Result<void> r;
    bool ended = false;
    auto step = [&]<size_t I>() -> bool {
      const auto& f = std::get<I>(Record<T>::fields);
      if (!ended) {
        auto el = seq.next();
        if (!el) {
          r = std::unexpected(std::move(el.error()));
          return false;
        }
        if (*el) {
          r = read_field(**el, result, f);
          return r.has_value();
        }
        ended = true;
      }
      if (f.presence == Presence::Required) {
        r = fail(json::invalid_length(I, struct_expecting(Record<T>::name, N)));
        return false;
      }
      return true;
    };
    [&]<size_t... I>(std::index_sequence<I...>) { (step.template operator()<I>() && ...); }(std::make_index_sequence<N>{});
    return r;
  };

  if (auto r = src.read_struct(expecting, policy.array_form, visit_map, visit_seq); !r) return r;
  out = std::move(result);
  return {};
}

template <class E>
Result<E> resolve_word(const std::string& w) {
  for (const auto& [value, word] : Enum<E>::words) {
    if (word == w) return value;
  }
  static constexpr auto words = words_of<E>();
  return fail(unknown_variant(w, words));
}

template <class Src, class T>
Result<void> read_into(Src& src, T& out) {
  if constexpr (requires { src.read_own(out); }) {
    return src.read_own(out);  // a value type of the source's own format
  } else if constexpr (std::same_as<T, bool>) {
    auto b = src.read_bool("a boolean");
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
  } else if constexpr (std::integral<T>) {
    auto n = src.read_number(int_name<T>(), to_int<T>);
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
  } else if constexpr (std::same_as<T, double>) {
    auto n = src.read_number("f64", [](const json::Number& x) -> Result<double> { return to_double(x); });
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
  } else if constexpr (std::same_as<T, std::string>) {
    auto s = src.read_string("a string");
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
  } else if constexpr (is_optional_v<T>) {
    auto none = src.read_none();
    if (!none) return std::unexpected(std::move(none.error()));
    if (*none) {
      out.reset();
    } else {
      typename T::value_type v{};
      if (auto r = read_into(src, v); !r) return r;
      out = std::move(v);
    }
  } else if constexpr (is_vector_v<T>) {
    T result;
    auto visit = [&](auto& seq) -> Result<void> {
      while (true) {
        auto el = seq.next();
        if (!el) return std::unexpected(std::move(el.error()));
        if (!*el) return {};
        typename T::value_type v{};
        if (auto r = read_into(**el, v); !r) return r;
        result.push_back(std::move(v));
      }
    };
    if (auto r = src.read_seq("a sequence", visit); !r) return r;
    out = std::move(result);
  } else if constexpr (is_string_map_v<T>) {
    T result;
    auto visit = [&](auto& map) -> Result<void> {
      while (true) {
        auto key = map.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        auto sub = map.value();
        if (!sub) return std::unexpected(std::move(sub.error()));
        typename T::mapped_type v{};
        if (auto r = read_into(**sub, v); !r) return r;
        result.insert_or_assign(std::move(**key), std::move(v));
      }
    };
    if (auto r = src.read_map("a map", visit); !r) return r;
    out = std::move(result);
  } else if constexpr (IsRecord<T>) {
    return read_record(src, out);
  } else if constexpr (IsEnum<T>) {
    auto e = src.read_variant(resolve_word<T>);
    if (!e) return std::unexpected(std::move(e.error()));
    out = *e;
  } else if constexpr (std::same_as<T, json::Value>) {
    auto v = src.read_any();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
  } else if constexpr (std::same_as<T, nlohmann::ordered_json>) {
    auto v = src.read_any();
    if (!v) return std::unexpected(std::move(v.error()));
    out = json::to_ordered(*v);
  } else {
    static_assert(always_false<T>, "this type has no JSON reading");
  }
  return {};
}

template <class T, class Src>
std::expected<T, Error> read_from(Src& src) {
  T out{};
  auto r = read_into(src, out);
  if (r) r = src.end();
  if (!r) {
    json::Error e = src.error(r.error());
    return std::unexpected(Error{std::move(e.message), e.pos});
  }
  return out;
}

template <class T>
nlohmann::ordered_json write_value(const T& v);

// Writes field I of record `rec` into `obj` under the field's write rule.
template <class T, size_t I>
void write_field(nlohmann::ordered_json& obj, const T& rec) {
  static constexpr auto f = std::get<I>(Record<T>::fields);
  const auto& m = rec.*(f.member);
  if constexpr (f.write == WriteRule::OmitNone) {
    if (!m) return;
  } else if constexpr (f.write == WriteRule::SkipIfDefault) {
    if (m == default_of<T>().*(f.member)) return;
  }
  obj[std::string(f.key)] = write_value(m);
}

template <class T>
nlohmann::ordered_json write_value(const T& v) {
  if constexpr (std::same_as<T, bool> || std::same_as<T, double> || std::same_as<T, std::string>) {
    return v;
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::integral<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (is_optional_v<T>) {
    return v ? write_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (is_vector_v<T>) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(write_value(e));
    return a;
  } else if constexpr (is_string_map_v<T>) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) o[k] = write_value(e);
    return o;
  } else if constexpr (IsRecord<T>) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    [&]<size_t... I>(std::index_sequence<I...>) {
      (write_field<T, I>(o, v), ...);
    }(std::make_index_sequence<field_count<T>>{});
    return o;
  } else if constexpr (IsEnum<T>) {
    return std::string(word(v));
  } else if constexpr (std::same_as<T, json::Value>) {
    return json::to_ordered(v);
  } else if constexpr (std::same_as<T, nlohmann::ordered_json>) {
    return v;
  } else {
    static_assert(always_false<T>, "this type has no JSON writing");
  }
}

}  // namespace kiv::rec::detail

namespace kiv::rec {

template <class T>
std::expected<T, Error> read(std::string_view json_text) {
  json::Reader reader(json_text);
  return detail::read_from<T>(reader);
}

template <class T, class V>
  requires std::same_as<V, json::Value> || std::same_as<V, nlohmann::ordered_json>
std::expected<T, Error> read(const V& value) {
  if constexpr (std::same_as<V, json::Value>) {
    detail::ValueSource src(&value);
    return detail::read_from<T>(src);
  } else {
    const json::Value tree = json::from_ordered(value);
    detail::ValueSource src(&tree);
    return detail::read_from<T>(src);
  }
}

template <class T>
nlohmann::ordered_json to_json(const T& value) {
  return detail::write_value(value);
}

template <class T>
std::string write_compact(const T& value) {
  return json::write_compact(to_json(value));
}

template <class T>
std::string write_pretty(const T& value) {
  return json::write_pretty(to_json(value));
}

template <class E>
std::string_view word(E value) {
  for (const auto& [v, w] : Enum<E>::words) {
    if (v == value) return w;
  }
  return {};
}

template <class E>
std::optional<E> from_word(std::string_view w) {
  for (const auto& [v, text] : Enum<E>::words) {
    if (text == w) return v;
  }
  return std::nullopt;
}

}  // namespace kiv::rec

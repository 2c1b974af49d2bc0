#include "base/record.hpp"

namespace kiv::rec {

std::string Error::text() const { return json::Error{message, pos}.text(); }

namespace detail {

namespace {

// serde's description of a value found where another was expected.
std::string describe(const json::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::is_same_v<X, std::string>) {
          return json::describe(std::string_view(x));
        } else if constexpr (std::is_same_v<X, json::Array>) {
          return "sequence";
        } else if constexpr (std::is_same_v<X, json::Object>) {
          return "map";
        } else {
          return json::describe(json::Number(x));
        }
      },
      v.data);
}

}  // namespace

Fault ValueSource::invalid(std::string_view expected) const {
  return Fault{json::invalid_type(describe(*v_), expected), {}};
}

Result<bool> ValueSource::read_bool(std::string_view expected) const {
  if (auto b = v_->get<bool>()) return *b;
  return std::unexpected(invalid(expected));
}

Result<std::string> ValueSource::read_string(std::string_view expected) const {
  if (auto s = v_->get<std::string>()) return *s;
  return std::unexpected(invalid(expected));
}

ValueMap::ValueMap(const json::Object& o) : o_(o) {
  for (size_t i = 0; i < o.size(); ++i) {
    auto [it, fresh] = places_.try_emplace(o[i].key, i, i);
    if (!fresh) it->second.second = i;
  }
}

Result<std::optional<std::string>> ValueMap::next_key() {
  for (; i_ < o_.size(); ++i_) {
    const std::string& key = o_[i_].key;
    const auto [first, last] = places_.at(key);
    if (first != i_) continue;  // a repeated key is visited at its first place only
    current_ = last;
    ++i_;
    return std::optional<std::string>(key);
  }
  return std::nullopt;
}

Result<ValueSource*> ValueMap::value() {
  child_ = ValueSource(&o_[current_].value);
  return &child_;
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `" + std::string(word) + "`, ";
  return out + (words.empty() ? "there are no variants" : "expected " + json::one_of(words));
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  return out + (keys.empty() ? "there are no fields" : "expected " + json::one_of(keys));
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string struct_expecting(std::string_view name) { return "struct " + std::string(name); }

std::string struct_expecting(std::string_view name, size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace detail
}  // namespace kiv::rec

// The TOML parser is toml++, compiled here once and used nowhere else.
#define TOML_HEADER_ONLY 0
#define TOML_IMPLEMENTATION
#define TOML_EXCEPTIONS 0
#include "base/toml_source.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

namespace kiv::toml_source {

namespace {

Place place_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

template <class N>
std::string stream_text(N&& node) {
  std::ostringstream out;
  out << std::forward<N>(node);
  return out.str();
}

// An array written as [[...]] headers: every element a table of its own header.
bool is_table_array(const toml::array& a) {
  return !a.empty() && std::ranges::all_of(a, [](const toml::node& n) { return n.is_table() && !n.as_table()->is_inline(); });
}

Value from_node(const toml::node& node) {
  Value v;
  node.visit([&](const auto& n) {
    using N = std::remove_cvref_t<decltype(n)>;
    if constexpr (std::same_as<N, toml::table>) {
      Table t;
      for (const auto& [key, child] : n) t.emplace(std::string(key.str()), from_node(child));
      v.data = std::move(t);
    } else if constexpr (std::same_as<N, toml::array>) {
      Array a;
      for (const auto& child : n) a.push_back(from_node(child));
      v.table_array = is_table_array(n);
      v.data = std::move(a);
    } else if constexpr (std::same_as<N, toml::value<std::string>>) {
      v.data = *n;
    } else if constexpr (std::same_as<N, toml::value<int64_t>>) {
      v.data = *n;
    } else if constexpr (std::same_as<N, toml::value<double>>) {
      v.data = *n;
    } else if constexpr (std::same_as<N, toml::value<bool>>) {
      v.data = *n;
    } else {
      v.data = Datetime{stream_text(*n)};  // a date, a time or a date-time
    }
  });
  v.place = place_of(node.source());
  return v;
}

// Hands `v` to `sink` as a toml++ value or node of its own type.
template <class F>
void as_toml(const Value& v, F&& sink);

// Not templates, so that the sinks of nested values have one type each.
void push_toml(toml::array& a, const Value& v) {
  as_toml(v, [&](auto&& n) { a.push_back(std::forward<decltype(n)>(n)); });
}

toml::table to_toml_table(const Table& t) {
  toml::table out;
  for (const auto& [k, e] : t) as_toml(e, [&](auto&& n) { out.insert_or_assign(k, std::forward<decltype(n)>(n)); });
  return out;
}

template <class F>
void as_toml(const Value& v, F&& sink) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<X, Table>) {
          sink(to_toml_table(x));
        } else if constexpr (std::same_as<X, Array>) {
          toml::array a;
          for (const auto& e : x) push_toml(a, e);
          sink(std::move(a));
        } else if constexpr (std::same_as<X, Datetime>) {
          // Read back by the parser; text that is no date-time stays text.
          auto doc = toml::parse("v = " + x.text);
          const toml::node* node = doc ? doc.table().get("v") : nullptr;
          if (!node || !(node->is_date() || node->is_time() || node->is_date_time())) return sink(x.text);
          if (node->is_date()) return sink(**node->as_date());
          if (node->is_time()) return sink(**node->as_time());
          sink(**node->as_date_time());
        } else {
          sink(x);
        }
      },
      v.data);
}

// The text of line `line` (from 1) of `text`, without its line ending.
std::string line_of(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t l = 1; l < line; ++l) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return std::string(rest);
}

// serde's type names in the enumeration messages.
std::string_view type_name(const Value& v, bool document) {
  return std::visit(
      [&](const auto& x) -> std::string_view {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<X, std::string>) return "string";
        if constexpr (std::same_as<X, int64_t>) return "integer";
        if constexpr (std::same_as<X, double>) return "float";
        if constexpr (std::same_as<X, bool>) return "boolean";
        if constexpr (std::same_as<X, Datetime>) return document ? "datetime" : "string";
        if constexpr (std::same_as<X, Array>) return "array";
        return "table";
      },
      v.data);
}

}  // namespace

std::string Error::text() const {
  if (!place.known()) return path.empty() ? message : message + "\nin `" + path + "`";
  const std::string num = std::to_string(place.line);
  const std::string gutter(num.size(), ' ');
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(place.column) + "\n";
  out += gutter + " |\n";
  out += num + " | " + source_line + "\n";
  out += gutter + " | " + std::string(place.column > 0 ? place.column - 1 : 0, ' ') + "^\n";
  return out + message;
}

std::expected<Table, Error> parse(std::string_view text) {
  auto result = toml::parse(text);
  if (!result) {
    const auto& e = result.error();
    return std::unexpected(detail::document_error(std::string(e.description()), place_of(e.source()), text));
  }
  Value root = from_node(result.table());
  return std::move(*root.get<Table>());
}

std::string to_text(const Table& table) { return stream_text(toml::toml_formatter{to_toml_table(table)}); }

nlohmann::ordered_json to_json(const Value& value) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<X, Table>) {
          nlohmann::ordered_json o = nlohmann::ordered_json::object();
          for (const auto& [k, e] : x) o[k] = to_json(e);
          return o;
        } else if constexpr (std::same_as<X, Array>) {
          nlohmann::ordered_json a = nlohmann::ordered_json::array();
          for (const auto& e : x) a.push_back(to_json(e));
          return a;
        } else if constexpr (std::same_as<X, Datetime>) {
          return x.text;
        } else {
          return x;
        }
      },
      value.data);
}

namespace detail {

Error document_error(std::string message, Place place, std::string_view text) {
  if (!place.known()) place = {1, 1};
  return Error{.message = std::move(message), .place = place, .source_line = line_of(text, place.line)};
}

Fault Source::place(Fault f) const {
  if (f.at) return f;
  f.at = 0;
  if (cx_->document) {
    cx_->place = v_->place;
  } else {
    std::vector<std::string_view> keys;
    for (const Source* s = this; s; s = s->parent_) {
      if (!s->key_.empty()) keys.push_back(s->key_);
    }
    std::string path;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) path += (path.empty() ? "" : ".") + std::string(*it);
    cx_->path = std::move(path);
  }
  return f;
}

std::string Source::describe() const {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<X, std::string>) {
          return json::describe(std::string_view(x));
        } else if constexpr (std::same_as<X, int64_t> || std::same_as<X, double>) {
          return json::describe(json::Number(x));
        } else if constexpr (std::same_as<X, bool>) {
          return x ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::same_as<X, Datetime>) {
          return cx_->document ? "map" : json::describe(std::string_view(x.text));
        } else if constexpr (std::same_as<X, Array>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      v_->data);
}

const std::string* Source::text() const {
  if (auto s = v_->get<std::string>()) return s;
  if (auto d = v_->get<Datetime>(); d && !cx_->document) return &d->text;
  return nullptr;
}

std::optional<std::string> Source::not_unit(const Value& inner) const {
  if (auto t = inner.get<Table>()) {
    if (t->empty()) return std::nullopt;
    return "expected empty table";
  }
  if (auto a = inner.get<Array>()) {
    if (a->empty()) return std::nullopt;
    return !cx_->document || inner.table_array ? "expected empty array" : "expected empty table";
  }
  return "expected table, found " + std::string(type_name(inner, cx_->document));
}

Map::Map(const Source& owner, const Table& t) : owner_(owner) {
  entries_.reserve(t.size());
  for (const auto& [k, v] : t) entries_.emplace_back(k, &v);
  if (owner.cx_->document) {
    std::ranges::stable_sort(entries_, [](const auto& a, const auto& b) {
      const Place& pa = a.second->place;
      const Place& pb = b.second->place;
      return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });
  }
}

Map::Map(const Source& owner, const Datetime& d) : owner_(owner), datetime_text_(Value::Data(d.text)) {
  datetime_text_.place = owner.v_->place;
  entries_.emplace_back(kDatetimeKey, &datetime_text_);
}

nlohmann::ordered_json nullable(nlohmann::ordered_json s) {
  if (s.is_object() && s.contains("type") && s["type"].is_string()) {
    s["type"] = nlohmann::ordered_json::array({s["type"], "null"});
    return s;
  }
  if (s.is_object()) return {{"anyOf", nlohmann::ordered_json::array({std::move(s), {{"type", "null"}}})}};
  return s;  // `true` admits null already
}

nlohmann::ordered_json ref_to(std::string_view name) { return {{"$ref", "#/$defs/" + std::string(name)}}; }

}  // namespace detail
}  // namespace kiv::toml_source

#include "cli/views/print.hpp"

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/out.hpp"
#include "proto/emit.hpp"
#include "base/utf8.hpp"

namespace kiv::cli {

namespace {

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode_at(s, i);
    if (d.ch == utf8::kReplacement && d.len == 1) return false;
    i += d.len;
  }
  return true;
}

// A key as one reference token of a JSON pointer (RFC 6901).
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string place(const std::string& pointer) { return pointer.empty() ? "the document root" : pointer; }

// Why `j` (found at `pointer`) has no JSON text: the first string or key
// that is not UTF-8, in document order.
std::optional<std::string> encoding_error(const nlohmann::ordered_json& j, const std::string& pointer) {
  if (j.is_string()) {
    if (is_utf8(j.get_ref<const std::string&>())) return std::nullopt;
    return "invalid UTF-8 in the string at " + place(pointer);
  }
  if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto e = encoding_error(j[i], pointer + "/" + std::to_string(i))) return e;
    }
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (!is_utf8(key)) return "invalid UTF-8 in a key of the object at " + place(pointer);
      if (auto e = encoding_error(value, pointer + "/" + pointer_token(key))) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> render_json_document(const nlohmann::ordered_json& doc) {
  if (auto e = encoding_error(doc, "")) return std::unexpected(std::move(*e));
  return json::write_pretty(doc) + "\n";
}

int print_json_document(const nlohmann::ordered_json& doc) {
  auto text = render_json_document(doc);
  if (!text) {
    emit::emit_line("JSON_ENCODE_FAIL: " + text.error());
    return 1;
  }
  out::print(*text);
  return 0;
}

}  // namespace kiv::cli

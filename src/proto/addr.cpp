#include "proto/addr.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kiv::addr {

namespace {

bool allowed(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

// The character in single quotes, escaped so the error line stays readable.
std::string quoted(char32_t c) { return json::debug_quoted(utf8::encode(c), '\''); }

std::string_view part_name(AddressPart p) {
  switch (p) {
    case AddressPart::Subnet: return "subnet qualifier";
    case AddressPart::Id: return "endpoint id";
    case AddressPart::Node: return "node qualifier";
  }
  return "endpoint id";
}

}  // namespace

std::string EndpointIdError::text() const {
  switch (kind) {
    case Kind::Empty: return "endpoint id must not be empty";
    case Kind::TooLong: return fmt::format("endpoint id too long ({} chars; max {})", chars, max);
    case Kind::BadChar:
      return fmt::format(
          "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
          "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
          quoted(ch), position);
  }
  return {};
}

std::string AddressError::text() const {
  return fmt::format("invalid {}: {}", part_name(part), error.text());
}

std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id) {
  using Kind = EndpointIdError::Kind;
  if (id.empty()) return std::unexpected(EndpointIdError{.kind = Kind::Empty});

  std::size_t chars = 0;
  std::optional<EndpointIdError> bad;
  for (std::size_t pos = 0; pos < id.size(); ++chars) {
    const utf8::Decoded d = utf8::decode_at(id, pos);
    if (!bad && !allowed(d.ch)) {
      bad = EndpointIdError{.kind = Kind::BadChar, .ch = d.ch, .position = chars};
    }
    pos += d.len;
  }
  // The length is judged before the characters.
  if (chars > kMaxIdChars) return std::unexpected(EndpointIdError{.kind = Kind::TooLong, .chars = chars});
  if (bad) return std::unexpected(*bad);
  return {};
}

std::expected<Address, AddressError> parse_address(std::string_view text) {
  std::optional<std::string_view> node, subnet;
  std::string_view rest = text;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    node = text.substr(at + 1);
    rest = text.substr(0, at);
  }
  std::string_view id = rest;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    subnet = rest.substr(0, colon);
    id = rest.substr(colon + 1);
  }

  const auto check = [](AddressPart part, std::string_view v) -> std::expected<void, AddressError> {
    if (auto r = validate_endpoint_id(v); !r) return std::unexpected(AddressError{part, r.error()});
    return {};
  };
  if (auto r = check(AddressPart::Id, id); !r) return std::unexpected(r.error());
  if (subnet) {
    if (auto r = check(AddressPart::Subnet, *subnet); !r) return std::unexpected(r.error());
  }
  if (node) {
    if (auto r = check(AddressPart::Node, *node); !r) return std::unexpected(r.error());
  }
  Address a{.id = std::string(id)};
  if (subnet) a.subnet = std::string(*subnet);
  if (node) a.node = std::string(*node);
  return a;
}

}  // namespace kiv::addr

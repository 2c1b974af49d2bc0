#include "proto/addr.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "proto/utf8.hpp"

namespace kiv::addr {

namespace {

bool allowed(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

// Spacing marks that still extend a grapheme (Unicode's Other_Grapheme_Extend
// outside the format characters): they fuse with the character before them
// like the non-spacing marks do.
constexpr std::array<std::pair<char32_t, char32_t>, 23> kOtherGraphemeExtend = {{
    {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
    {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},
    {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1B35, 0x1B35},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},
    {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD}, {0x115AF, 0x115AF},
    {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
}};

bool in_ranges(std::span<const std::pair<char32_t, char32_t>> ranges, char32_t c) {
  return std::ranges::any_of(ranges, [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// Characters written as \u{...} in an error line: the ones that would not show
// (controls, format characters, separators other than the plain space,
// unassigned and private-use code points) and the marks that would fuse with
// the quote before them.
bool shown_escaped(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK: return true;
    case U_SPACE_SEPARATOR: return c != ' ';
    default: return in_ranges(kOtherGraphemeExtend, c);
  }
}

// The character in single quotes, escaped so the error line stays readable.
std::string quoted(char32_t c) {
  std::string out = "'";
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default:
      if (shown_escaped(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        out += utf8::encode(c);
      }
  }
  return out + "'";
}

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

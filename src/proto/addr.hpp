// Endpoint ids and the address form `[subnet:]id[@node]`.
//
// An endpoint id is 1 to 64 characters (Unicode scalar values, not bytes) from
// A-Z a-z 0-9 - _, Hiragana (U+3040-309F), Katakana (U+30A0-30FF) and CJK
// unified ideographs (U+4E00-9FFF). The subnet and node qualifiers of an
// address obey the same rule; ':' and '@' are reserved as delimiters. Nothing
// is trimmed. The error texts are the messages the operator sees, inside
// coded error lines. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::addr {

inline constexpr std::size_t kMaxIdChars = 64;

struct EndpointIdError {
  enum class Kind { Empty, TooLong, BadChar };
  Kind kind = Kind::Empty;
  std::size_t chars = 0;          // TooLong: the id's length in characters
  std::size_t max = kMaxIdChars;  // TooLong: always kMaxIdChars
  char32_t ch = 0;                // BadChar: the first disallowed character
  std::size_t position = 0;       // BadChar: its 0-based character index

  std::string text() const;
  bool operator==(const EndpointIdError&) const = default;
};

enum class AddressPart { Subnet, Id, Node };

struct AddressError {
  AddressPart part = AddressPart::Id;
  EndpointIdError error;

  // "invalid <part name>: <inner text>".
  std::string text() const;
  bool operator==(const AddressError&) const = default;
};

struct Address {
  std::string id;
  std::optional<std::string> subnet;
  std::optional<std::string> node;

  bool operator==(const Address&) const = default;
};

std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id);

// Splits at the last '@' (node) and then at the first ':' (subnet), and
// validates the id, then the subnet, then the node; the first failure wins.
std::expected<Address, AddressError> parse_address(std::string_view text);

}  // namespace kiv::addr

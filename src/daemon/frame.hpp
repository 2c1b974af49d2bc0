// The records of the daemon's local-socket wire: Envelope and Hello.
//
// Every frame on every local socket carries one Envelope: the protocol
// version, a kind word naming the request, reply or event, and a JSON
// payload. A connection opens with one Envelope of kind "hello" whose payload
// is a Hello naming the sender's protocol version and role. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::frame {

using Json = nlohmann::ordered_json;

// The protocol version this build speaks and the lowest it accepts.
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMinProtocolVersion = 1;
inline constexpr std::string_view kHelloKind = "hello";

enum class Role { Broker, Brain };

// "Broker" or "Brain", as texts for people write a role.
std::string_view role_title(Role role);

struct Hello {
  std::uint32_t protocol_version = kProtocolVersion;
  Role role = Role::Brain;
};

struct Envelope {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  Json payload;  // null when absent on reading

  // An envelope of this build's protocol version.
  static Envelope make(std::string kind, Json payload);
};

// Compact JSON of an envelope, keys in declaration order.
std::string envelope_to_json(const Envelope& envelope);
// Reads an envelope from JSON text; the error is the JSON reader's message.
std::expected<Envelope, std::string> envelope_from_json(std::string_view text);

Json hello_to_value(const Hello& hello);
// Reads a Hello from a JSON value (a hello envelope's payload).
std::expected<Hello, std::string> hello_from_value(const Json& value);
// Reads a Hello from JSON text.
std::expected<Hello, std::string> hello_from_json(std::string_view text);

}  // namespace kiv::frame

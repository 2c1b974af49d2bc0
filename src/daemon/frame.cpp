#include "daemon/frame.hpp"

#include "base/record.hpp"

template <>
struct kiv::rec::Enum<kiv::frame::Role> {
  static constexpr std::array words = {std::pair{kiv::frame::Role::Broker, std::string_view{"broker"}},
                                       std::pair{kiv::frame::Role::Brain, std::string_view{"brain"}}};
};

template <>
struct kiv::rec::Record<kiv::frame::Hello> {
  using T = kiv::frame::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields =
      std::tuple{rec::field("protocol_version", &T::protocol_version), rec::field("role", &T::role)};
};

template <>
struct kiv::rec::Record<kiv::frame::Envelope> {
  using T = kiv::frame::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields =
      std::tuple{rec::field("protocol_version", &T::protocol_version), rec::field("kind", &T::kind),
                 rec::field("payload", &T::payload).or_default()};
};

namespace kiv::frame {

std::string_view role_title(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

Envelope Envelope::make(std::string kind, Json payload) {
  return Envelope{kProtocolVersion, std::move(kind), std::move(payload)};
}

std::string envelope_to_json(const Envelope& envelope) { return rec::write_compact(envelope); }

std::expected<Envelope, std::string> envelope_from_json(std::string_view text) {
  auto e = rec::read<Envelope>(text);
  if (!e) return std::unexpected(e.error().text());
  return std::move(*e);
}

Json hello_to_value(const Hello& hello) { return rec::to_json(hello); }

std::expected<Hello, std::string> hello_from_value(const Json& value) {
  auto h = rec::read<Hello>(value);
  if (!h) return std::unexpected(h.error().text());
  return *h;
}

std::expected<Hello, std::string> hello_from_json(std::string_view text) {
  auto h = rec::read<Hello>(text);
  if (!h) return std::unexpected(h.error().text());
  return *h;
}

}  // namespace kiv::frame

#include "msg/relay.hpp"

namespace kiv::relay {

std::expected<Relay, std::string> Relay::open(std::string_view id, const std::filesystem::path& perch) {
  auto bound = listener::bind_with_poll_timeout(id, kRelayPollTimeout);
  if (!bound) return std::unexpected(bound.error());
  return Relay{std::move(*bound), std::string(id), perch};
}

}  // namespace kiv::relay

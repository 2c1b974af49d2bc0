// The `--json` view records of the network verbs: `subnet status` (also the
// bare `subnet`), `subnet show-code` and `grant list`. Each record is declared
// once through the record layer: keys in the written order; a value that can
// be missing is written as null (`.null_when_none()`) or left out (a plain
// optional), fixed key by key. Empty lists are written as []. Plain data,
// shareable between threads as const.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "cli/views/embedded.hpp"

namespace kiv::grants {
struct GrantRow;
}

namespace kiv::cli {

// One member node of a subnet row (`subnet status --nodes`).
struct NodeRowJson {
  std::string node;
  std::optional<std::string> label;
  std::uint64_t active = 0;
  std::uint64_t total = 0;
  bool online = false;
};

// One subnet of `subnet status`. The modes are left out, not null, when the
// subnet has none (a subnet minted before modes has no `declared_mode`).
struct SubnetRowJson {
  std::string name;
  std::uint64_t node_count = 0;
  std::uint64_t endpoint_count = 0;
  std::vector<NodeRowJson> nodes;
  std::optional<std::string> declared_mode;
  std::optional<std::string> captured_mode;
  std::optional<std::string> pending_declared_mode;
  std::optional<std::uint64_t> pending_seen_ms;
};

// `subnet status --json`.
struct SubnetStatusJson {
  bool daemon_running = false;
  std::vector<SubnetRowJson> subnets;
  std::optional<Embedded> peer_health;  // a `PumpHealth`
  std::optional<std::string> peer_health_verdict;
  Embedded inbound;  // an `InboundVerdict`
};

// `subnet show-code --json`.
struct ShowCodeJson {
  std::string subnet;
  std::string code;
  std::optional<std::string> otpauth_uri;
};

// One element of `grants` in `GrantListJson`: a copy of one grant row.
struct GrantJson {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;
};

// `grant list --json`.
struct GrantListJson {
  std::vector<GrantJson> grants;
};

// The view row of one grant of the grant store.
GrantJson grant_json(const grants::GrantRow& row);

}  // namespace kiv::cli

template <>
struct kiv::rec::Record<kiv::cli::NodeRowJson> {
  using T = kiv::cli::NodeRowJson;
  static constexpr std::string_view name = "NodeRowJson";
  static constexpr auto fields = std::tuple{
      rec::field("node", &T::node), rec::field("label", &T::label).null_when_none(), rec::field("active", &T::active),
      rec::field("total", &T::total), rec::field("online", &T::online)};
};

template <>
struct kiv::rec::Record<kiv::cli::SubnetRowJson> {
  using T = kiv::cli::SubnetRowJson;
  static constexpr std::string_view name = "SubnetRowJson";
  static constexpr auto fields = std::tuple{
      rec::field("name", &T::name),
      rec::field("node_count", &T::node_count),
      rec::field("endpoint_count", &T::endpoint_count),
      rec::field("nodes", &T::nodes),
      rec::field("declared_mode", &T::declared_mode),
      rec::field("captured_mode", &T::captured_mode),
      rec::field("pending_declared_mode", &T::pending_declared_mode),
      rec::field("pending_seen_ms", &T::pending_seen_ms)};
};

template <>
struct kiv::rec::Record<kiv::cli::SubnetStatusJson> {
  using T = kiv::cli::SubnetStatusJson;
  static constexpr std::string_view name = "SubnetStatusJson";
  static constexpr auto fields = std::tuple{
      rec::field("daemon_running", &T::daemon_running), rec::field("subnets", &T::subnets),
      rec::field("peer_health", &T::peer_health), rec::field("peer_health_verdict", &T::peer_health_verdict),
      rec::field("inbound", &T::inbound)};
};

template <>
struct kiv::rec::Record<kiv::cli::ShowCodeJson> {
  using T = kiv::cli::ShowCodeJson;
  static constexpr std::string_view name = "ShowCodeJson";
  static constexpr auto fields = std::tuple{rec::field("subnet", &T::subnet), rec::field("code", &T::code),
                                            rec::field("otpauth_uri", &T::otpauth_uri).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::cli::GrantJson> {
  using T = kiv::cli::GrantJson;
  static constexpr std::string_view name = "GrantJson";
  static constexpr auto fields =
      std::tuple{rec::field("capability", &T::capability), rec::field("agent", &T::agent),
                 rec::field("node", &T::node), rec::field("qualifier", &T::qualifier).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::cli::GrantListJson> {
  using T = kiv::cli::GrantListJson;
  static constexpr std::string_view name = "GrantListJson";
  static constexpr auto fields = std::tuple{rec::field("grants", &T::grants)};
};

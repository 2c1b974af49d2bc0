// The `--json` view records of the node and adapter verbs: `node status`
// (also `daemon status` and the bare `node`), `adapter list`, `adapter hints`,
// `adapter version` and `adapter service`. Each record is declared once
// through the record layer: keys in the written order; a value that can be
// missing is written as null (`.null_when_none()`) or left out (a plain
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
#include "cli/views/endpoint.hpp"

namespace kiv::cli {

// One subnet of `node status` with its member counts.
struct DaemonSubnetJson {
  std::string name;
  std::uint64_t nodes = 0;
  std::uint64_t endpoints = 0;
};

// `node status --json`. The eight leading keys are always written (null when
// unknown, as with the daemon down); each trailing key only with a value.
struct DaemonStatusJson {
  bool running = false;
  std::optional<std::string> pid;
  std::optional<bool> net_up;
  std::optional<std::uint64_t> pump_heartbeat_ms;
  std::optional<std::string> managed_by;
  std::optional<bool> managed_active;
  std::vector<DaemonSubnetJson> subnets;
  std::vector<LocalPerchJson> local_endpoints;
  std::optional<std::string> broker_image;
  std::optional<bool> broker_stale;
  std::optional<std::string> coordinator_image;
  std::optional<bool> coordinator_stale;
  std::optional<std::uint64_t> stall_evict_count;
  std::optional<std::uint64_t> stall_evict_last_ms;
  std::optional<Embedded> project_index;  // an `IndexWriterStats`
  std::optional<Embedded> peer_health;    // a `PumpHealth`
  std::optional<std::string> peer_health_verdict;
  std::optional<Embedded> self_addr;  // the network layer's address value, as it reports it
  std::optional<std::string> home_relay;
  std::optional<std::string> node_id_hex;
};

// One registered adapter of `adapter list`.
struct AdapterJson {
  std::string name;
  std::string kind;  // "harness" or "shell"
  std::string mode;  // "Copy" or "Pointer"
  std::optional<std::string> version;  // none: the manifest did not load
  std::string source_dir;
  bool active = false;
};

// `adapter list --json`: active and deregistered adapters, registry order.
struct AdapterListJson {
  std::vector<AdapterJson> adapters;
};

// One declared hint of an adapter's manifest.
struct AdapterHintJson {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;  // the keywords are regular expressions
};

// `adapter hints --json`.
struct AdapterHintsJson {
  std::string adapter;  // the option as given, `<adapter>[:<profile>]`
  std::vector<AdapterHintJson> hints;
};

// `adapter version --json`.
struct AdapterVersionJson {
  std::string adapter;
  std::string version;
};

// `adapter service --json`.
struct AdapterServiceListJson {
  std::vector<Embedded> services;  // each a `ServiceStatus`
};

}  // namespace kiv::cli

template <>
struct kiv::rec::Record<kiv::cli::DaemonSubnetJson> {
  using T = kiv::cli::DaemonSubnetJson;
  static constexpr std::string_view name = "DaemonSubnetJson";
  static constexpr auto fields = std::tuple{rec::field("name", &T::name), rec::field("nodes", &T::nodes),
                                            rec::field("endpoints", &T::endpoints)};
};

template <>
struct kiv::rec::Record<kiv::cli::DaemonStatusJson> {
  using T = kiv::cli::DaemonStatusJson;
  static constexpr std::string_view name = "DaemonStatusJson";
  static constexpr auto fields = std::tuple{
      rec::field("running", &T::running),
      rec::field("pid", &T::pid).null_when_none(),
      rec::field("net_up", &T::net_up).null_when_none(),
      rec::field("pump_heartbeat_ms", &T::pump_heartbeat_ms).null_when_none(),
      rec::field("managed_by", &T::managed_by).null_when_none(),
      rec::field("managed_active", &T::managed_active).null_when_none(),
      rec::field("subnets", &T::subnets),
      rec::field("local_endpoints", &T::local_endpoints),
      rec::field("broker_image", &T::broker_image),
      rec::field("broker_stale", &T::broker_stale),
      rec::field("coordinator_image", &T::coordinator_image),
      rec::field("coordinator_stale", &T::coordinator_stale),
      rec::field("stall_evict_count", &T::stall_evict_count),
      rec::field("stall_evict_last_ms", &T::stall_evict_last_ms),
      rec::field("project_index", &T::project_index),
      rec::field("peer_health", &T::peer_health),
      rec::field("peer_health_verdict", &T::peer_health_verdict),
      rec::field("self_addr", &T::self_addr),
      rec::field("home_relay", &T::home_relay),
      rec::field("node_id_hex", &T::node_id_hex)};
};

template <>
struct kiv::rec::Record<kiv::cli::AdapterJson> {
  using T = kiv::cli::AdapterJson;
  static constexpr std::string_view name = "AdapterJson";
  static constexpr auto fields = std::tuple{
      rec::field("name", &T::name),         rec::field("kind", &T::kind),
      rec::field("mode", &T::mode),         rec::field("version", &T::version).null_when_none(),
      rec::field("source_dir", &T::source_dir), rec::field("active", &T::active)};
};

template <>
struct kiv::rec::Record<kiv::cli::AdapterListJson> {
  using T = kiv::cli::AdapterListJson;
  static constexpr std::string_view name = "AdapterListJson";
  static constexpr auto fields = std::tuple{rec::field("adapters", &T::adapters)};
};

template <>
struct kiv::rec::Record<kiv::cli::AdapterHintJson> {
  using T = kiv::cli::AdapterHintJson;
  static constexpr std::string_view name = "AdapterHintJson";
  static constexpr auto fields =
      std::tuple{rec::field("keywords", &T::keywords), rec::field("text", &T::text), rec::field("regex", &T::regex)};
};

template <>
struct kiv::rec::Record<kiv::cli::AdapterHintsJson> {
  using T = kiv::cli::AdapterHintsJson;
  static constexpr std::string_view name = "AdapterHintsJson";
  static constexpr auto fields = std::tuple{rec::field("adapter", &T::adapter), rec::field("hints", &T::hints)};
};

template <>
struct kiv::rec::Record<kiv::cli::AdapterVersionJson> {
  using T = kiv::cli::AdapterVersionJson;
  static constexpr std::string_view name = "AdapterVersionJson";
  static constexpr auto fields = std::tuple{rec::field("adapter", &T::adapter), rec::field("version", &T::version)};
};

template <>
struct kiv::rec::Record<kiv::cli::AdapterServiceListJson> {
  using T = kiv::cli::AdapterServiceListJson;
  static constexpr std::string_view name = "AdapterServiceListJson";
  static constexpr auto fields = std::tuple{rec::field("services", &T::services)};
};

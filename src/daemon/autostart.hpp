// Replaying the saved startup endpoints once per daemon start.
//
// `daemon.json` may hold startup defaults (`startup_endpoints`: id, adapter,
// optional cwd) that an operator saved with `kiv endpoint auto-start`. Each
// daemon start replays them once, on a thread of its own, in file order:
// each entry whose adapter still resolves to a harness adapter is brought up
// as a hosted session through the broker, with up to 3 attempts 750 ms
// apart under one minted session id. A saved default never blocks the start
// or the other entries: each ends in one notice and one outcome code, and
// entries are never removed or rewritten here.
//
// What the replay asks of other subsystems (the engine room's reserved id,
// the adapter registry, the session bring-up) comes in as `Seams`, so the
// replay runs with whichever daemon provides them. Runs on the calling
// thread; keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"

namespace kiv::autostart {

inline constexpr int kAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryPause{750};

// Per entry, in entry order. Never changes: the codes are the replay's report.
enum class Outcome : std::uint8_t { SkippedReserved = 0, SkippedAdapter = 1, Started = 2, Failed = 3 };

struct Seams {
  // The refusal text when `id` is reserved for the node's engine room.
  std::function<std::optional<std::string>(std::string_view id)> reserved_refusal;
  // Whether the registered adapter is a harness adapter, or why it does not resolve.
  std::function<std::expected<bool, std::string>(std::string_view adapter)> harness_adapter;
  std::function<std::string()> new_session_id;
  // One bring-up attempt: the session's pid when the bring-up reports one.
  std::function<std::expected<std::optional<std::uint32_t>, std::string>(
      std::string_view broker_socket, const config::StartupEndpoint& entry, std::string_view session_id)>
      bring_up;
  std::function<void(std::chrono::milliseconds)> pause;
};

// Replays `entries` and returns their outcomes. An empty list does nothing.
std::vector<Outcome> autostart_body(std::string_view broker_socket, const std::vector<config::StartupEndpoint>& entries,
                                    const Seams& seams);
// Replays the startup endpoints of the effective configuration.
void replay_startup_endpoints(std::string_view broker_socket, const Seams& seams);

}  // namespace kiv::autostart

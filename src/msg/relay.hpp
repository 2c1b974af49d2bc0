// The listen relay: what `kiv api listen` holds while a harness session lives
// so that messages sent to the endpoint's loopback listener reach it. The
// receiving loop belongs to the listen verb.
//
// A Relay owns its listener (polled every kRelayPollTimeout); destroying it
// deletes the listener's registry row. One thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "msg/listener.hpp"

namespace kiv::relay {

inline constexpr std::chrono::milliseconds kRelayPollTimeout{200};

struct Relay {
  listener::LoopbackListener listener;
  std::string id;
  std::filesystem::path perch;

  // Binds the endpoint's listener; a failed bind returns the bind's error
  // text unchanged and leaves nothing behind.
  static std::expected<Relay, std::string> open(std::string_view id, const std::filesystem::path& perch);
};

}  // namespace kiv::relay

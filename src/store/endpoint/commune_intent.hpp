// The commune intent: `commune-intent.json` in a live agent's perch records
// that a commune turn began, when, and with what time budget, so a later
// reader can tell a commune that never arrived. Best effort: writing and
// clearing never report a failure. The record is pretty JSON (two-space
// indent) replaced atomically without a disk flush. No lock; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"

namespace kiv::commune_intent {

inline constexpr std::string_view kIntentFile = "commune-intent.json";

struct CommuneIntent {
  std::string trigger;  // "pulse", "boundary", "rest-transition", "signoff"
  std::uint64_t started_ms = 0;
  std::uint64_t budget_secs = 0;
  bool operator==(const CommuneIntent&) const = default;
};

std::filesystem::path commune_intent_path(const std::filesystem::path& dir);
void write_commune_intent(const std::filesystem::path& dir, const CommuneIntent& intent);
std::optional<CommuneIntent> read_commune_intent(const std::filesystem::path& dir);
void clear_commune_intent(const std::filesystem::path& dir);
// More than the budget has passed since `started_ms` (a clock earlier than
// the start counts as no time passed).
bool intent_expired(const CommuneIntent& intent, std::uint64_t now_ms);
bool intent_unfulfilled(const CommuneIntent& intent, std::uint64_t now_ms, bool taken_in);

}  // namespace kiv::commune_intent

template <>
struct kiv::rec::Record<kiv::commune_intent::CommuneIntent> {
  using T = kiv::commune_intent::CommuneIntent;
  static constexpr std::string_view name = "CommuneIntent";
  static constexpr auto fields = std::tuple{rec::field("trigger", &T::trigger),
                                            rec::field("started_ms", &T::started_ms),
                                            rec::field("budget_secs", &T::budget_secs)};
};

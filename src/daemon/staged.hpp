// Whether this build has caught up with a staged release: the version test
// the update pump uses to dismiss "update staged" notices once the running
// build is at least the staged one.
//
// A version text reads as a (major, minor, patch) triple of unsigned 64-bit
// numbers: surrounding white space trimmed, every leading lower-case "v"
// removed, the rest split at "."; missing minor and patch parts count as 0,
// parts after the third are ignored, and each of the three must be decimal
// digits (one leading "+" allowed). Anything else does not read. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::staged {

using Version = std::array<std::uint64_t, 3>;

// This build's version text.
inline constexpr std::string_view kRunningVersion = KIV_VERSION;

std::optional<Version> parse_version(std::string_view text);
// True when both texts read and `a` is equal to or newer than `b`.
bool version_at_least(std::string_view a, std::string_view b);
// True when the running build is at least the staged version.
bool running_covers_staged(std::string_view staged);

}  // namespace kiv::staged

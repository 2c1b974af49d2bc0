// Observation taps: raw bytes and text lines appended to diagnostic logs in
// the home's "logs/obs" directory.
//
// The byte tap (hex dumps of what terminals receive) is on only while the
// environment variable KIV_OBS_BYTE_TAP is present, whatever its value; it is
// read once per process. The text tap always writes. Lines:
//   byte tap, file "tap-<id>-<kind>.log":  "t=<ms> n=<count> <hex>\n"
//   text tap, a file named by the caller:  "t=<ms> <text>\n"
// A file past kCapBytes receives nothing more. Everything is best effort:
// nothing is reported, nothing retried, callers are never disturbed. Each
// call opens, appends once and closes; any thread, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv::obstap {

// One byte less than 32 MiB.
inline constexpr std::uint64_t kCapBytes = 0x1ffffff;

void tap_bytes(std::uint64_t tap_id, std::string_view kind, std::string_view bytes);
void tap_text(std::string_view file_name, std::string_view text);

// The same into an explicit tap directory; tap_bytes_in ignores the switch.
void tap_bytes_in(const std::filesystem::path& dir, std::uint64_t tap_id, std::string_view kind,
                  std::string_view bytes);
void tap_text_in(const std::filesystem::path& dir, std::string_view file_name, std::string_view text);

// home/logs/obs; none when the home cannot be resolved.
std::optional<std::filesystem::path> obs_dir();
// True when the file's size exceeds kCapBytes (an unreadable size is 0).
bool over_cap(const std::filesystem::path& path);
// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();
bool byte_tap_on();

}  // namespace kiv::obstap

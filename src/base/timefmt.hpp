// UTC time text and the small naming helpers of the home.
//
// Records store instants as UTC text of the shape YYYY-MM-DDTHH:MM:SSZ (whole
// seconds, proleptic Gregorian calendar, the year zero-padded to at least four
// digits and written in full beyond 9999). The naming helpers give the
// machine's name, a path's final component as text and the docs server's
// reserved route words. None of them fails: absent values are nullopt. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::timefmt {

// The UTC time text of `secs` seconds after the Unix epoch.
std::string utc_text_from_secs(std::uint64_t secs);
// The UTC time text of the current system time; a clock before the epoch
// reads as the epoch.
std::string now_utc_text();

// `COMPUTERNAME` trimmed of surrounding white space when it is set, valid
// UTF-8 and not blank; otherwise the host name (gethostname), trimmed the same
// way; nullopt when neither gives a name.
std::optional<std::string> machine_name();

// The final component of `path` as text; nullopt for a path without one (a
// root, a path ending in "..") or one that is not valid UTF-8.
std::optional<std::string> file_name_string(const std::filesystem::path& path);

// True exactly for the route words the docs server reserves: "docs", "f",
// "a", "m", "bin" and "install" (case-sensitive).
bool is_reserved_route_name(std::string_view word);

}  // namespace kiv::timefmt

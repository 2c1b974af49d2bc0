// Small values and text pieces that the verbs share: the ring time-out
// value, the spool-audit lines, the node status values that compare running
// images with this build, and two text fragments of the prompts. All pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/delivery/spool.hpp"

namespace kiv::cli {

// The value of `ring --timeout`: a count with its unit.
struct RingTimeout {
  enum class Unit : unsigned char { Seconds, Minutes };
  std::uint64_t count = 0;
  Unit unit = Unit::Minutes;

  // The waiting time, saturated at the largest duration a clock can hold.
  std::chrono::seconds duration() const;
  bool operator==(const RingTimeout&) const = default;
};

// Reads a ring time-out: surrounding white space ignored; a trailing "s"
// means seconds, a trailing "m" or none minutes; the rest must be ASCII
// digits fitting 64 bits. The error is the message the parser shows.
std::expected<RingTimeout, std::string> parse_ring_timeout(std::string_view text);
// The same as the parser's value check of `ring --timeout`.
std::expected<void, std::string> ring_timeout_value_parser(std::string_view text);

// The `spool-audit <id>` text: a header line and one line per row.
std::string spool_audit_lines(std::string_view id, const std::vector<spool::SpoolAuditRow>& rows);

// This build's version text, which `node status` compares running images with.
inline constexpr std::string_view kBuildVersion = KIV_VERSION;

// The daemon's process id as `node status` reports it: the trimmed text of
// `daemon.pid` when the daemon runs and the file holds something.
std::optional<std::string> daemon_pid_text(bool running, std::optional<std::string_view> pid_file);
// Whether the broker's image is stale: unknown when the daemon is down or no
// image was reported; an image without a version is stale.
std::optional<bool> broker_stale(bool running, bool reported, std::optional<std::string_view> version);
// The same for the coordinator, whose image without a version is unknown.
std::optional<bool> coordinator_stale(bool running, bool reported, std::optional<std::string_view> version);

// " (currently driven from <who>)", or nothing when the driver is not known.
std::string driver_note(std::string_view who);
// " --qualifier <qualifier>" for a grant with a qualifier, else nothing.
std::string qualifier_fragment(std::optional<std::string_view> qualifier);

}  // namespace kiv::cli

// The last firewall inbound-rule verdict: whether the host firewall lets
// inbound UDP reach the daemon, kept in identity/inbound.json so that
// command-line processes can warn without checking again.
//
// The daemon records the verdict together with its own pid and executable
// path. A stored verdict holds only while that daemon still runs: a reader
// looks up the executable of the recorded pid (/proc/<pid>/exe) and reads
// `Unknown` unless it is still the recorded one (ASCII case ignored), so a
// daemon that exited, or a pid taken by another program, leaves no stale
// warning behind.
//
// Recording never reports anything: a failed write leaves the previous
// document (or none). Loading never fails: every problem reads as `Unknown`,
// an unparsable document being set aside first as for every store document.
// Only the daemon writes, replacing the document whole; nothing is locked.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::inbound {

// The variants, in the order of their numbers in the document (never
// reordered: a tag may be stored as its number).
struct Ok {
  bool operator==(const Ok&) const = default;
};
// No rule admits inbound UDP to the daemon; `fix` repairs it.
struct Missing {
  std::string fix;
  bool operator==(const Missing&) const = default;
};
// The rule admits another program than the running daemon.
struct PathMismatch {
  std::string rule_path;
  std::string running_path;
  std::string fix;
  bool operator==(const PathMismatch&) const = default;
};
// `firewall` is active and does not admit inbound UDP to the bound port.
struct Blocked {
  std::string firewall;
  std::string fix;
  bool operator==(const Blocked&) const = default;
};
// `firewall` is active and its ruleset could not be read; `check` shows it.
struct Unverified {
  std::string firewall;
  std::string check;
  bool operator==(const Unverified&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

using InboundVerdict = std::variant<Ok, Missing, PathMismatch, Blocked, Unverified, Unknown>;

// identity/inbound.json under the home.
std::filesystem::path inbound_record_path();

// Records the verdict of a check run by this process, whose executable is
// `exe`.
void record_inbound_check(const std::filesystem::path& exe, const InboundVerdict& verdict);
void record_inbound_check_at(const std::filesystem::path& doc, std::uint32_t pid, const std::filesystem::path& exe,
                             const InboundVerdict& verdict);

// The stored verdict while its recording process still runs the recorded
// executable; `Unknown` otherwise.
InboundVerdict load_inbound_record();
InboundVerdict load_inbound_record_from(const std::filesystem::path& doc);

// The verdict's JSON form: "verdict" (the tag) and then the variant's fields.
nlohmann::ordered_json verdict_json(const InboundVerdict& verdict);

// The operator's warning, each line ending in a line feed; none for `Ok` and
// `Unknown`.
std::optional<std::string> verdict_warning(const InboundVerdict& verdict);

}  // namespace kiv::inbound

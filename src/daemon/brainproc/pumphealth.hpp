// The peer pump's account of how well it reaches its peers: `PumpHealth`,
// kept in `pump-health.json` beside the pump's heartbeat, and the verdict
// the status views derive from it.
//
// The record names the peers the pump wants (targets), those it holds a
// connection to, those whose last dial failed and why, since when all or
// any targets have been failing, and what the subnet registry says about
// the failing peers' nodes. The pump updates it in memory as it dials and
// hears presence events, and saves it at the end of each pass; the status
// views load it. Node ids are 64 lower-case hexadecimal digits; times are
// milliseconds since the Unix epoch, passed in by the caller.
//
// The file: the fields in declaration order, two-space indented, no line
// feed at the end; empty sets and absent times are left out; sets and the
// failure map are listed sorted. Loading never fails: a missing, unreadable
// or invalid file (a key given twice included) is the default record;
// missing keys take their defaults and unknown keys are skipped. Saving is
// a plain overwrite that ignores every failure. A record is used by one
// thread (the pump's); no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace kiv::brainproc {

// The registry accounts for the failures when its offline view was taken
// at most this long after the last registry update the node admitted.
inline constexpr std::uint64_t kRegistryFreshMs = 300'000;

using NodeIds = std::vector<std::string>;  // ascending byte order, no repeats

struct PumpHealth {
  std::uint64_t peers_total = 0;
  std::uint64_t live_peers = 0;
  NodeIds connected;
  std::optional<std::uint64_t> last_dial_ok_ms;
  std::optional<std::uint64_t> last_registry_admit_ms;
  std::optional<std::uint64_t> all_fail_since_ms;
  std::optional<std::uint64_t> any_fail_since_ms;
  std::map<std::string, std::string> failing;  // node id → failure reason
  NodeIds targets;
  NodeIds node_offline;
  std::optional<std::uint64_t> node_offline_at_ms;

  bool operator==(const PumpHealth&) const = default;

  static PumpHealth load(const std::filesystem::path& path);
  void save(const std::filesystem::path& path) const;

  // `ids` in any order, repeats allowed.
  void set_connected(const std::vector<std::string>& ids);
  void record_dial_ok(std::string_view node, const std::vector<std::string>& connected_ids, std::uint64_t now_ms);
  // Whether the reason stored for `node` changed (none stored counts).
  bool record_failure(std::string_view node, std::string_view reason, const std::vector<std::string>& connected_ids,
                      std::uint64_t now_ms);
  void set_targets(const std::vector<std::string>& ids, std::uint64_t now_ms);
  void note_registry_admit(std::optional<std::uint64_t> admit_ms);
  void set_node_offline(const std::vector<std::string>& ids, std::uint64_t now_ms);
  // The reason most entries of `failing` share; ties go to the one that
  // sorts last; "unknown" with none failing.
  std::string dominant_stage() const;

 private:
  void recount_live();
  void refresh_windows(std::uint64_t now_ms);
};

// The health file beside a heartbeat file: its name replaced.
std::filesystem::path pump_health_path(const std::filesystem::path& heartbeat_path);

// The reason stored for a failed dial: the word after a leading "stage=",
// up to the first ':' or blank (possibly empty); "unknown" otherwise.
std::string dial_failure_stage(std::optional<std::string_view> error_text);

struct PeerHealthVerdict {
  enum class State { Idle, Healthy, Connecting, Degraded, DegradedPartial, PeersAbsent };
  State state = State::Idle;
  // Degraded, DegradedPartial and PeersAbsent only:
  std::uint64_t failing = 0;
  std::uint64_t targets = 0;
  std::string dominant_stage;
  std::optional<std::uint64_t> since_ms;

  bool operator==(const PeerHealthVerdict&) const = default;
};

// "idle", "healthy", "connecting", "degraded", "degraded-partial", "peers-absent".
std::string_view verdict_word(PeerHealthVerdict::State state);
PeerHealthVerdict pump_health_verdict(const PumpHealth& health);

}  // namespace kiv::brainproc

template <>
struct kiv::rec::Record<kiv::brainproc::PumpHealth> {
  using T = kiv::brainproc::PumpHealth;
  static constexpr std::string_view name = "PumpHealth";
  static constexpr auto fields = std::tuple{
      rec::field("peers_total", &T::peers_total).or_default(),
      rec::field("live_peers", &T::live_peers).or_default(),
      rec::field("connected", &T::connected).or_default().skip_if_default(),
      rec::field("last_dial_ok_ms", &T::last_dial_ok_ms),
      rec::field("last_registry_admit_ms", &T::last_registry_admit_ms),
      rec::field("all_fail_since_ms", &T::all_fail_since_ms),
      rec::field("any_fail_since_ms", &T::any_fail_since_ms),
      rec::field("failing", &T::failing).or_default().skip_if_default(),
      rec::field("targets", &T::targets).or_default().skip_if_default(),
      rec::field("node_offline", &T::node_offline).or_default().skip_if_default(),
      rec::field("node_offline_at_ms", &T::node_offline_at_ms)};
};

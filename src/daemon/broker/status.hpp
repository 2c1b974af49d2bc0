// The broker's status, image and restart requests: what the brain and the
// command-line program may learn of the broker, and how they steer the
// brain's image, without touching sessions or peers.
//
//   "sessions"                    → "sessions-reply": the hosted sessions, and
//                                   the endpoints whose bring-up is under way;
//                                   on the way each endpoint's recorded attach
//                                   state (info.json) is brought in line
//   "net-status"                  → "net-status-reply"
//   "broker-image"                → "broker-image-reply": this build's version
//   "coordinator-image-announce"  → "coordinator-image-announce-reply": the
//                                   running brain records its image
//   "coordinator-image"           → "coordinator-image-reply"
//   "stall-evicts"                → "stall-evicts-reply"
//   "brain-restart"               → "brain-restarted": asks the supervisor
//                                   for a new brain
//
// None of them fails: each writes exactly one reply. "sessions" takes its
// locks one at a time (the table, then each session, then each resume
// record, then the bring-up table), never two at once. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/broker/dispatch.hpp"

namespace kiv::broker {

Outcome handle_sessions(const Request& request);
Outcome handle_net_status(const Request& request);
Outcome handle_broker_image(const Request& request);
Outcome handle_coordinator_image_announce(const Request& request);
Outcome handle_coordinator_image(const Request& request);
Outcome handle_stall_evicts(const Request& request);
Outcome handle_brain_restart(const Request& request);

// What a session's attach slots hold, as the listing read them.
struct LiveAttach {
  std::optional<std::string> controller_by;
  bool controlled = false;
  std::uint32_t viewer_count = 0;
};

// (control changed, viewers changed) between the recorded attach fields of
// info.json and the live ones; a recorded viewer count that is absent is 0.
std::pair<bool, bool> attach_changes(const std::optional<std::string>& recorded_driven_by, bool recorded_controlled,
                                     std::optional<std::uint32_t> recorded_viewer_count, const LiveAttach& live);

// Brings `endpoint`'s info.json in line with `live`, unless a session of the
// endpoint ended after the snapshot (its resume record's generation is no
// longer `snapshot_gen`: one "STAMP_STALE_SKIP:" line). When control is
// dropped, the engine room's session empowerments go too. True when the
// record was compared; false for an empty or invalid id, a stale snapshot or
// an unreadable record. Write failures are dropped.
bool stamp_attach_state(BrokerState& state, const std::string& endpoint, const LiveAttach& live,
                        std::uint64_t snapshot_gen);

// The endpoints whose bring-up deadline is after `now`, in table order.
std::vector<std::string> bringing_up_list(BrokerState& state, Clock::time_point now);

// True when the supervisor knows a generation and it is `announced`.
bool generation_matches(std::uint64_t announced, std::optional<std::uint64_t> current);
// The stored image's version when it belongs to the running generation.
std::optional<std::string> current_image_version(const std::optional<CoordinatorImage>& stored,
                                                 std::optional<std::uint64_t> current);

// Stall evictions of controllers since the process started: (count, Unix ms
// of the last one). Process-wide; relaxed atomics, any thread.
std::pair<std::uint64_t, std::uint64_t> stall_evict_stats();
// Counts one stall eviction at `at_ms`.
void count_stall_evict(std::uint64_t at_ms);

}  // namespace kiv::broker

// Parties leaving a session, the controller stall check, and the attach
// fields of the endpoint's `info.json`.
//
// A party leaves when its client unsubscribes, when its connection ends,
// when the broker finds the controller stalled (a write of its writer in
// flight for the connection's write bound) or its writer gone, and through
// the output path's evictions (output.hpp). Removing a party drops its record,
// which closes its queue and ends its writer.
//
// `info.json` of the session's endpoint follows the slots: driven_by and
// controlled after every controller change, viewer_count after every change
// of the viewers, each a locked update of the record (store/endpoint/info.hpp) made
// while the output lock is held; each also wakes the attach observer. A
// session without an endpoint touches no record, nor does one that has
// ended (the end clears the fields, broker/exit.hpp); store failures are
// ignored.
//
// Functions taking `OutputState&` require the output lock; those taking
// `SessionOutput&` take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "daemon/broker/host/output.hpp"
#include "daemon/broker/host/session.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"

namespace kiv::broker::host {

// Serves "unsubscribe" (no reply on success): "bad unsubscribe payload:
// <error>" for a payload that does not read. An unknown session is no error
// (a "DBG unsubscribe:" line). Returns whether the session was found, after
// which the caller aborts the seal ceremonies this connection takes part in.
std::expected<bool, HostError> handle_unsubscribe(const frame::Json& payload, conn::BrokerConn& conn,
                                                  const FindSession& find);

// Without `gen`, without a controller, or with the controller's own gen:
// `session_detach`. Otherwise only this connection's viewers leave.
void unsubscribe_conn(OutputState& st, conn::BrokerConn& conn, std::optional<std::uint64_t> gen);

// Removes the controller and the viewers that `conn` holds in the session.
void session_detach(OutputState& st, conn::BrokerConn& conn);
// The same, taking the output lock: the dispatcher's clean-up when a
// connection ends, once per session it attached.
void detach_connection(SessionOutput& output, conn::BrokerConn& conn);

// Empties the controller slot and publishes it.
void drop_controller(OutputState& st);

// True when the controller's writer has had one write in flight for at least
// `deadline` at `now`.
bool controller_stalled(const OutputState& st, Clock::time_point now, std::chrono::milliseconds deadline);

// Evicts a stalled controller (deadline: the connection write bound) with the
// BRAIN_SUBSCRIBER_STALL_EVICT line and a counted stall eviction. With
// `slot_only` the slot is just emptied (no record update). True when evicted.
bool evict_stalled_controller(OutputState& st, Clock::time_point now, bool slot_only);

// Empties the slot (no record update) when the controller's writer has
// ended; otherwise runs the slot-only stall check. True when emptied.
bool reap_controller(OutputState& st, Clock::time_point now);

void publish_controller(const OutputState& st);
void publish_viewer_count(const OutputState& st);

// Who is attached, for the attach observer.
struct AttachmentSummary {
  std::vector<std::string> viewer_bys;  // viewers that have a by, sorted
  bool controlled = false;
  std::optional<std::string> controller_by;
  std::uint32_t viewer_count = 0;
};
AttachmentSummary attachment_summary(const OutputState& st);

// The attach values of the sessions listing, read after reaping the
// controller; the resume record's stamp generation is the caller's.
struct AttachValues {
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  bool controlled = false;
  std::uint32_t viewer_count = 0;
};
AttachValues session_attach_values(SessionOutput& output);

}  // namespace kiv::broker::host

// Controller and viewer attach: what a "subscribe" gets, and attaching a
// party together with the backlog it has to see first.
//
// A subscribe asks to watch (viewer), to drive (control) or to take the
// controls from whoever drives (take). The arbitration settles on one of:
// controller, an idempotent repeat of the current controller's own attach,
// took_control, viewer, or busy_controlled naming the holder (or "viewer
// cap reached" past `kMaxViewers`); it performs the attach, replacement or
// revocation it settles on, and every decision is traced with one
// SUBSCRIBE_DECISION line.
//
// An attached party gets a bounded queue and a writer thread (writers.hpp).
// Its backlog is a repaint of the screen model (sync) when it asks from 0,
// from before the presentation floor (a resize since), or from before the
// oldest chunk the ring still holds; otherwise the ring's chunks from the
// asked sequence number on. A viewer's backlog starts with "size". A new
// writer may send backlog frames before the handler's "subscribed" reply.
//
// The engine room's seat gate and admit tickets are not part of this host:
// every subscribe is treated as presenting no ticket and passing the gate.
//
// Functions taking `OutputState&` require the output lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/broker/host/output.hpp"
#include "daemon/broker/host/session.hpp"
#include "daemon/broker/host/writers.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"
#include "daemon/catalogue/session.hpp"

namespace kiv::broker::host {

inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

// Serves "subscribe": sends "subscribed" and returns the session id, which
// the dispatcher records among the connection's subscriptions. Errors:
// "bad subscribe payload: <error>", "no such session <id>" (each also
// written as a SUBSCRIBE_REFUSED line); the latter also for a session found
// just before its end whose parties have been given their "exit" by the
// time the subscribe takes the output lock.
std::expected<std::uint64_t, HostError> handle_subscribe(const frame::Json& payload,
                                                         const std::shared_ptr<conn::BrokerConn>& conn,
                                                         const FindSession& find);

// The decision, the attach it implies, the ceremony capability and the
// SUBSCRIBE_DECISION line; returns the outcome and its note.
std::pair<catalogue::SubscribeOutcome, std::optional<std::string>> subscribe_session(
    OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn, const catalogue::SubscribeReq& req);

struct SubscribeDecision {
  catalogue::SubscribeOutcome outcome;
  std::string word;  // "controller", "idempotent", "took", "viewer" or "busy"
};
SubscribeDecision arbitrate_subscribe(OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn,
                                      const catalogue::SubscribeReq& req);

// Puts a new controller into the slot, replacing (and dropping) the old one.
// Spawn attaches the requesting connection this way: no by, from 0, gen 0.
void broker_attach_controller(OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn,
                              std::optional<std::string> by, std::uint64_t from_seq, std::uint64_t gen);

// Adds a viewer; the caller publishes the viewer count.
void attach_viewer(OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn, std::uint64_t from_seq,
                   std::optional<std::string> by);

// Marks the controller's controls as taken by `taken_by`; its writer tells
// its client "displaced" once the attach that follows replaces it. False
// without a controller.
bool revoke_controller(OutputState& st, const std::string& taken_by);

// The repaint an attach from `from_seq` gets, as (seq, bytes); none when it
// gets a replay (or the session printed nothing).
std::optional<std::pair<std::uint64_t, std::string>> repaint_backlog(OutputState& st, std::uint64_t from_seq);
// The repaint, or the retained chunks with seq >= from_seq in ring order.
Backlog attach_backlog(OutputState& st, std::uint64_t from_seq);

// Sets ceremony_capable when the controller is on connection `conn_id`.
void set_ceremony_capability(OutputState& st, std::uint64_t conn_id, bool capable);

// The controller's by; none without a controller or without a by.
std::optional<std::string> controller_by(const OutputState& st);

}  // namespace kiv::broker::host

// The broker socket's server: the accept loop, and the dispatcher that serves
// one connection from its hello to its end.
//
// Each accepted connection (a peer of our own user or root; the local socket
// layer closes any other) is served on its own "broker-conn" thread. The
// dispatcher wraps the connection's write half in the bounded writer
// (daemon/conn.hpp), which every thread that writes to this connection
// shares, then reads the hello of role brain without answering it: a refused
// hello ends the connection with nothing written. After it, each frame is one
// request `Envelope`, routed by its exact kind through a fixed table of the 35
// request kinds, first match wins. Each handler writes its own reply; a
// handler's failure is answered with one "error" envelope carrying the
// failure's text, a kind outside the table with "unknown command kind
// <kind>", a kind whose handler is not in this build with "<kind>: not built
// yet — nothing was done", and in every case the connection stays usable. A
// frame that cannot be read or decoded ends the connection without a reply.
//
// The sessions that a connection spawned or subscribed to are remembered for
// its life; when it ends, however it ends, it is detached from each of them
// that still exists (its controller and viewer places are given up).
//
// Test seams, read anew for each such request: while
// KIV_TEST_SPAWN_FRESH_UNSUPPORTED (or KIV_TEST_STREAM_OPENER_UNSUPPORTED) is
// set, to any value, "spawn-fresh" (or "net-stream-opener") is answered as an
// unknown kind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/state.hpp"
#include "daemon/codec.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"
#include "platform/localsock.hpp"

namespace kiv::broker {

// The connection's shared bounded writer.
using Writer = std::shared_ptr<conn::BrokerConn>;

// One request as a handler receives it; every reference lives for the call.
struct Request {
  BrokerState& state;
  const frame::Envelope& envelope;
  const Writer& writer;
  // The connection's sessions: a handler that succeeds in attaching the
  // connection to a session appends its id (repeats stay); a failing
  // handler leaves the list alone.
  std::vector<std::uint64_t>& attached_sessions;
};

// A handler's result: success, or the whole text the client is told.
using Outcome = std::expected<void, std::string>;
using Handler = Outcome (*)(const Request&);

// Writes one envelope within the write bound. A failed write is dropped: the
// writer retires the connection, and the dispatcher sees the end at its next read.
void send_envelope(const Writer& writer, const frame::Envelope& envelope);
// Writes "error" with ErrorEvent {message}.
void error_reply(const Writer& writer, std::string_view message);

// "unknown command kind <kind>".
std::string unknown_kind_text(std::string_view kind);
// "<kind>: not built yet — nothing was done".
std::string not_built_text(std::string_view kind);

// An endpoint id that a request names, checked by the address rules before
// it reaches a table, a path or a log line; the failure is the address
// error's text ("invalid endpoint id: ..."), for the handler to answer with.
Outcome check_request_endpoint(std::string_view endpoint);

// The clean-up at a connection's end: detaches `conn` from every session of
// `session_ids` still in the table, in list order (an id listed twice is
// detached twice, harmlessly).
void detach_sessions(BrokerState& state, const std::vector<std::uint64_t>& session_ids, conn::BrokerConn& conn);

// Serves one accepted connection to its end. Fails only when the hello is
// refused (the connection is then closed without a word).
std::expected<void, codec::Error> broker_dispatch(std::shared_ptr<BrokerState> state, localsock::Stream connection);

// The accept loop (transport::serve_connections, named "broker"): serves
// every connection of `state`'s listener on a "broker-conn" thread of its
// own, within the live-connection limit. Returns only when the listener
// fails for good, with that failure; the daemon then ends.
std::expected<void, codec::Error> broker_serve(std::shared_ptr<BrokerState> state);

}  // namespace kiv::broker

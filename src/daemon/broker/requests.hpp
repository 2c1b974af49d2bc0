// The session host's requests on the broker socket: "subscribe",
// "unsubscribe", "input" and "resize", served by the session host
// (host/attach.hpp, host/detach.hpp, host/input.hpp, host/resize.hpp) over
// the broker's session table.
//
// Each handler looks its session up through `find_session`, which copies
// the session's shared parts out under the table lock and lets the lock go,
// so no handler holds the table while it takes a session's output lock. A
// host failure is answered with its text; a successful "subscribe" adds the
// session to the connection's attached sessions. Any connection thread.
#pragma once

#include "daemon/broker/dispatch.hpp"
#include "daemon/broker/host/session.hpp"
#include "daemon/broker/state.hpp"

namespace kiv::broker {

// Looks a session id up in `state`'s table; `state` must outlive the result.
host::FindSession find_session(BrokerState& state);

Outcome handle_subscribe(const Request& request);
Outcome handle_unsubscribe(const Request& request);
Outcome handle_input(const Request& request);
Outcome handle_resize(const Request& request);

}  // namespace kiv::broker

// Operations on a ready registration (listener::ReadyAgent): receive one
// message, drain the spool, close; and the readiness test senders use.
//
// A ReadyAgent is used by one thread. Closing removes the ready marker first
// and the registry row second; the perch, its record, spool and session log
// stay. Failures while closing are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg/listener.hpp"
#include "msg/wire.hpp"
#include "store/spool.hpp"

namespace kiv::ready {

// `DAZ_SESSION_ID` when it is set, valid UTF-8 and not empty (as given);
// otherwise "sess-<pid>-<nanoseconds since the Unix epoch>". Never empty.
std::string ready_session_id();

// One receive on the registration's listener.
std::optional<wire::MsgFrame> recv(listener::ReadyAgent& agent);
// Claims what is now pending in the agent's spool (leg "relay-backlog", no
// session id, this process's id); a failure gives an empty list.
std::vector<spool::Message> drain_spool(listener::ReadyAgent& agent);
// Removes the ready marker, unregisters the listener and marks the agent
// closed.
void close(listener::ReadyAgent& agent);

// The endpoint's ready marker exists and its record reads online (the marker
// is tested first). An id that cannot name a perch is not ready.
bool is_ready_and_online(std::string_view id);

}  // namespace kiv::ready

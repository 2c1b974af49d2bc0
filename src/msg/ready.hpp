// Operations on a ready registration (listener::ReadyAgent): receive one
// message, drain the spool, confirm what was written out, close; and the
// readiness test senders use.
//
// A ReadyAgent is used by one thread. Closing removes the ready marker first
// and the registry row second; the perch, its record, spool and session log
// stay. Failures while closing are ignored.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msg/listener.hpp"
#include "msg/wire.hpp"
#include "store/delivery/spool.hpp"

namespace kiv::ready {

// `DAZ_SESSION_ID` when it is set, valid UTF-8 and not empty (as given);
// otherwise "sess-<pid>-<nanoseconds since the Unix epoch>". Never empty.
std::string ready_session_id();

// One receive on the registration's listener; acknowledge the result once it
// is written out.
std::optional<listener::Received> recv(listener::ReadyAgent& agent);
// Takes what is now pending, not deferred, in the spool of `perch_dir` and
// holds it in flight for this process (leg "relay-backlog", no session id,
// this process's id); `confirm` once written out.
std::expected<std::vector<spool::MessageRow>, spool::Error> hold_spool(const std::filesystem::path& perch_dir);
// `hold_spool` on the agent's perch; a failure gives an empty list.
std::vector<spool::MessageRow> drain_spool(listener::ReadyAgent& agent);
// Delivers for good messages of the backlog or of `drain_spool` once they are
// written out. A failure is ignored: the rows stay held and come again when
// this process is gone (a duplicate, never a loss).
void confirm(const listener::ReadyAgent& agent, std::span<const spool::MessageRow> written);
// Removes the ready marker, unregisters the listener and marks the agent
// closed.
void close(listener::ReadyAgent& agent);

// The endpoint's ready marker exists and its record reads online (the marker
// is tested first). An id that cannot name a perch is not ready.
bool is_ready_and_online(std::string_view id);
// The target of a delivery, read once: its perch, the test above and, when
// the marker exists, the typed record from the same read of `info.json`.
listener::Target read_target(std::string_view id);

}  // namespace kiv::ready

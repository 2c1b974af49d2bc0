// The `node` verbs (alias `daemon`): run the daemon in the foreground, start
// it in the background, stop it, report it; and the routine with which
// other verbs make sure the daemon is up before they talk to it.
//
// Each handler takes plain values and returns the process exit code. All
// their lines go to standard error, except the status view, which is
// written to standard output. The daemon's own start, stop and alive
// machinery is daemon/lifecycle/*; these handlers choose what to call and what
// to print.
//
// `node status` reports what this build's daemon can answer: whether it
// runs, its pid, the peer pump heartbeat, the service manager and the local
// endpoints, and names the cause when the node key cannot be loaded. The broker's items (network, images, stall evictions) are
// reported absent while the daemon has no broker; the subnet section waits
// for its member counts (the JSON view, `DaemonStatusJson` of
// cli/views/node.hpp, writes `subnets` as an empty list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/selfres.hpp"

namespace kiv::cli {

struct Invocation;

// ---- handlers ----

int cmd_node_run(bool detached);
int cmd_node_start();
// `force` also ends a daemon that holds the home but does not answer
// (daemon/lifecycle/presence.hpp); without it such a daemon fails the stop.
int cmd_node_stop(bool force);
int node_status(bool json);

// The same, as the dispatcher calls them.
int node_run_verb(const Invocation& inv);
int node_start_verb(const Invocation& inv);
int node_stop_verb(const Invocation& inv);
int node_status_verb(const Invocation& inv);

// Makes sure the daemon is up before a verb talks to it: none when the verb
// may go on, or the exit code (1) the verb must end with.
std::optional<int> ensure_daemon_for_verb();

// ---- pieces ----

// Who the calling process is, as far as a broker-stopping command cares:
// the first of DAZ_SESSION_ID, KIV_AGENT_ID, KIV_ENDPOINT_ID that is set and
// not empty, or a hosted session among its ancestors; none for a shell of
// its own.
std::optional<selfres::InheritedCause> session_identity();

// The endpoints of the sessions the broker hosts; empty when no daemon
// answers or the broker cannot be asked, or does not say within a few seconds.
std::vector<std::string> hosted_endpoint_ids();

// The refusal text of a broker-stopping command run from inside an agent
// session; none without an identity. `--force` does not lift it.
std::optional<std::string> broker_stop_guard(const std::optional<selfres::InheritedCause>& identity,
                                             const std::vector<std::string>& hosted);
// The refusal text of stopping a daemon that hosts sessions; none with
// `force` or no hosted session.
std::optional<std::string> live_sessions_stop_guard(const std::vector<std::string>& hosted, bool force);

// The box of the subnets this node joined: (name, state word) rows.
std::string print_joined_subnets(const std::vector<std::pair<std::string, std::string>>& rows);

// The peer pump line(s) of the status view, ending with a line break.
std::string pump_status_line(bool net_enabled, std::optional<std::uint64_t> heartbeat_ms, std::uint64_t now_ms,
                             std::uint64_t stall_threshold_ms);

}  // namespace kiv::cli

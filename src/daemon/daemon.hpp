// Where every process of one home finds its daemon: the per-home socket id,
// the names of the daemon's six local sockets and its small status files.
//
// The socket id is a hash of the home path's structure, so that every process
// that resolves the same home text finds the same sockets without asking
// anybody, and several homes can each run a daemon on one machine. The
// functions read the environment (the home) afresh on every call and may be
// used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::daemon {

// The 16 lower-case hexadecimal digits of SipHash-1-3 (zero key) over the
// structure of `home`: each non-empty component between "/" separators
// appended without separators, a "." component after a separator skipped,
// then the total component length as a 64-bit little-endian number. So
// "/a/b", "/a//b/" and "/a/./b" give one id; "/a/../a/b" another.
std::string socket_id_of(const std::filesystem::path& home);
// The id of the resolved home.
std::string daemon_socket_id();

// "kiv-daemon-<service>-<id>.sock" for the resolved home.
std::string seed_socket_name();
std::string drive_socket_name();
std::string broker_socket_name();
std::string digest_socket_name();
std::string tunnel_socket_name();
std::string service_socket_name();
// The same for any service word and home (`service` is one of the six above).
std::string socket_name_of(std::string_view service, const std::filesystem::path& home);

// Status files under the resolved home: daemon.pid, brain.ready,
// identity/pump-heartbeat.json and its sibling identity/pump-health.json.
std::filesystem::path daemon_pid_path();
std::filesystem::path brain_ready_path();
std::filesystem::path pump_heartbeat_path();
std::filesystem::path pump_health_path();

// The pump's heartbeat: the file's text, trimmed, as one JSON number that is
// a non-negative integer; none when unreadable or anything else.
std::optional<std::uint64_t> read_pump_heartbeat_at(const std::filesystem::path& path);
std::optional<std::uint64_t> read_pump_heartbeat();

}  // namespace kiv::daemon

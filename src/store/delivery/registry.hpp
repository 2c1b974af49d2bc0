// The agents registry: where each endpoint's ready listener can be reached.
//
// One SQLite table `agents` (id, address, pid, started) in the file
// `.registry` inside the perch root. A ready listener registers its loopback
// address once it is bound and removes its row when it stops; a sender looks
// the address up. Every lookup first prunes the rows of listeners that died:
// a row stays while the endpoint's `info.json` says "online" or "unbound",
// or, for an endpoint with no status, while the registered process exists.
//
// Every operation opens its own connection (creating the root and the file
// when missing), works and closes it, so any process of the home may call it
// at any time; SQLite's locking with the busy time-out and write-ahead
// journal of `db::open_sqlite` serialises writers. Errors are SQLite's own,
// unchanged. The readers turn every failure into "absent".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/mechanics/db.hpp"

namespace kiv::registry {

inline constexpr std::string_view kRegistryFile = ".registry";

// An open connection on which the `agents` table exists.
std::expected<db::Connection, db::Error> migrate_registry(const std::filesystem::path& root);

// Inserts or replaces the row of `id`. `address` is the listener's socket
// address in its standard text form ("127.0.0.1:<port>", "[::1]:<port>").
std::expected<void, db::Error> register_agent(std::string_view id, std::string_view address, std::uint32_t pid,
                                              const std::filesystem::path& root);
// `register_agent` with the id of the calling process.
std::expected<void, db::Error> register_current_process(std::string_view id, std::string_view address,
                                                        const std::filesystem::path& root);

std::optional<std::string> agent_address(std::string_view id, const std::filesystem::path& root);
std::optional<std::uint32_t> agent_pid(std::string_view id, const std::filesystem::path& root);
// Prunes dead rows (ignoring a failure to), then `agent_address`, both on one
// connection.
std::optional<std::string> lookup_agent_address(std::string_view id, const std::filesystem::path& root);

// Succeeds whether or not a row matched.
std::expected<void, db::Error> remove_agent(std::string_view id, const std::filesystem::path& root);
// Deletes every row that is not live by the rule above; rows whose id or pid
// does not convert stay.
std::expected<void, db::Error> prune_dead_agents(const std::filesystem::path& root);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_secs();
std::string started_text();

}  // namespace kiv::registry

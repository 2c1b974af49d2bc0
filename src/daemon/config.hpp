// The daemon configuration file, daemon.json in the home.
//
// Every key is optional and a missing file gives all defaults, so a node
// never needs the file to run. Readers load it afresh each time and never
// fail: a file that cannot be read or does not parse gives every reader the
// defaults (`read_config_checked` says why, for whoever reports it). Writers
// are the commands that change a startup default; they never write over a
// file that exists but does not parse, so an operator's broken edit is
// reported and kept, never replaced with defaults. Edits hold the lock file
// "daemon.json.lock" from reading to writing, and the file is replaced
// atomically. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::config {

using std::chrono::milliseconds;

struct StartupEndpoint {
  std::string id;
  std::string adapter;
  std::optional<std::string> cwd;

  friend bool operator==(const StartupEndpoint&, const StartupEndpoint&) = default;
};

// The file's record: every key may be absent or null.
struct DaemonConfigFile {
  std::optional<std::uint64_t> pulse_period_ms;
  std::optional<std::uint64_t> protection_window_ms;
  std::optional<std::uint64_t> crash_grace_ms;
  std::optional<bool> full_auto_update;
  std::optional<std::string> relay;
  std::optional<bool> peer_pump;
  std::optional<std::uint64_t> registry_pump_period_ms;
  std::optional<std::uint64_t> registry_evict_after_ms;
  std::optional<std::uint64_t> notif_pump_period_ms;
  std::optional<std::uint64_t> sync_pull_period_ms;
  std::optional<std::uint64_t> update_check_period_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::optional<std::vector<std::string>> detached_subnets;
  std::optional<std::uint64_t> worker_reap_ttl_secs;
  std::optional<std::vector<StartupEndpoint>> startup_endpoints;
  std::optional<std::uint16_t> docs_port;
};

// The effective configuration, every default filled in.
struct DaemonConfig {
  milliseconds pulse_period_ms{5000};
  std::uint64_t protection_window_ms = 2000;
  milliseconds crash_grace_ms{2000};
  bool full_auto_update = false;
  bool relay_disabled = false;  // key `relay`: true only for exactly "disabled"
  bool peer_pump = true;
  milliseconds registry_pump_period_ms{30'000};
  milliseconds registry_evict_after_ms{300'000};
  milliseconds notif_pump_period_ms{15'000};
  milliseconds sync_pull_period_ms{60'000};
  milliseconds update_check_period_ms{3'600'000};
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::vector<std::string> detached_subnets;
  std::uint64_t worker_reap_ttl_secs = 86'400;
  std::vector<StartupEndpoint> startup_endpoints;
  std::optional<std::uint16_t> docs_port;

  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// home/daemon.json.
std::filesystem::path daemon_config_path();

DaemonConfig config_defaults();
DaemonConfig apply_config_defaults(const DaemonConfigFile& file);

// The configuration in `path`; the defaults when it is missing, unreadable
// or invalid. Never fails and reports nothing.
DaemonConfig read_config_file(const std::filesystem::path& path);
DaemonConfig load_daemon_config();

// The same, but a file that exists and cannot be read or does not parse is an
// error: "<path> is not a usable daemon configuration: <reason>". A missing
// file gives the defaults.
std::expected<DaemonConfig, Error> read_config_checked(const std::filesystem::path& path);

// Writes `config` to `path` as pretty JSON with every key except the three
// optional ones when they are none. Refuses to replace a file that exists but
// is not a usable configuration (the error of read_config_checked).
std::expected<void, Error> write_config_file(const DaemonConfig& config, const std::filesystem::path& path);

// Reads the configuration in `path` (refusing an unusable file), lets `change`
// edit it and writes it back, all under the file's lock.
std::expected<void, Error> edit_config_at(const std::filesystem::path& path,
                                          const std::function<void(DaemonConfig&)>& change);
std::expected<void, Error> edit_config(const std::function<void(DaemonConfig&)>& change);

// Removes every startup endpoint with this id and writes the file back (also
// when nothing was removed); true when the list got shorter.
std::expected<bool, Error> remove_startup_endpoint_at(const std::filesystem::path& path, const std::string& id);
std::expected<bool, Error> remove_startup_endpoint(const std::string& id);
// Replaces the first entry with the same id in place (true), or appends the
// entry (false), and writes the file back.
std::expected<bool, Error> upsert_startup_endpoint_at(const std::filesystem::path& path, const StartupEndpoint& entry);
std::expected<bool, Error> upsert_startup_endpoint(const StartupEndpoint& entry);

}  // namespace kiv::config

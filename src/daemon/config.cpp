#include "daemon/config.hpp"

#include <algorithm>
#include <limits>

#include "base/record.hpp"
#include "platform/flock.hpp"
#include "platform/homedir.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

template <>
struct kiv::rec::Record<kiv::config::StartupEndpoint> {
  using T = kiv::config::StartupEndpoint;
  static constexpr std::string_view name = "StartupEndpoint";
  static constexpr auto fields =
      std::tuple{rec::field("id", &T::id), rec::field("adapter", &T::adapter), rec::field("cwd", &T::cwd)};
};

template <>
struct kiv::rec::Record<kiv::config::DaemonConfigFile> {
  using T = kiv::config::DaemonConfigFile;
  static constexpr std::string_view name = "DaemonConfigFile";
  static constexpr auto fields = std::tuple{
      rec::field("pulse_period_ms", &T::pulse_period_ms),
      rec::field("protection_window_ms", &T::protection_window_ms),
      rec::field("crash_grace_ms", &T::crash_grace_ms),
      rec::field("full_auto_update", &T::full_auto_update),
      rec::field("relay", &T::relay),
      rec::field("peer_pump", &T::peer_pump),
      rec::field("registry_pump_period_ms", &T::registry_pump_period_ms),
      rec::field("registry_evict_after_ms", &T::registry_evict_after_ms),
      rec::field("notif_pump_period_ms", &T::notif_pump_period_ms),
      rec::field("sync_pull_period_ms", &T::sync_pull_period_ms),
      rec::field("update_check_period_ms", &T::update_check_period_ms),
      rec::field("auto_suspend_after_ms", &T::auto_suspend_after_ms),
      rec::field("resources_blurb", &T::resources_blurb),
      rec::field("detached_subnets", &T::detached_subnets),
      rec::field("worker_reap_ttl_secs", &T::worker_reap_ttl_secs),
      rec::field("startup_endpoints", &T::startup_endpoints),
      rec::field("docs_port", &T::docs_port),
  };
};

namespace kiv::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelayDisabled = "disabled";
// What the program writes for relays on.
constexpr std::string_view kRelayDefault = "n0";

// A stored count of milliseconds as a duration; counts beyond the duration's
// range are cut to its largest value.
milliseconds ms(std::optional<std::uint64_t> stored, milliseconds fallback) {
  if (!stored) return fallback;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return milliseconds(static_cast<milliseconds::rep>(std::min(*stored, top)));
}

std::uint64_t stored(milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

Error unusable(const fs::path& path, const std::string& reason) {
  return Error{path.string() + " is not a usable daemon configuration: " + reason};
}

DaemonConfigFile to_file(const DaemonConfig& c) {
  return DaemonConfigFile{
      .pulse_period_ms = stored(c.pulse_period_ms),
      .protection_window_ms = c.protection_window_ms,
      .crash_grace_ms = stored(c.crash_grace_ms),
      .full_auto_update = c.full_auto_update,
      .relay = std::string(c.relay_disabled ? kRelayDisabled : kRelayDefault),
      .peer_pump = c.peer_pump,
      .registry_pump_period_ms = stored(c.registry_pump_period_ms),
      .registry_evict_after_ms = stored(c.registry_evict_after_ms),
      .notif_pump_period_ms = stored(c.notif_pump_period_ms),
      .sync_pull_period_ms = stored(c.sync_pull_period_ms),
      .update_check_period_ms = stored(c.update_check_period_ms),
      .auto_suspend_after_ms = c.auto_suspend_after_ms,
      .resources_blurb = c.resources_blurb,
      .detached_subnets = c.detached_subnets,
      .worker_reap_ttl_secs = c.worker_reap_ttl_secs,
      .startup_endpoints = c.startup_endpoints,
      .docs_port = c.docs_port,
  };
}

}  // namespace

fs::path daemon_config_path() { return perch::home_dir() / "daemon.json"; }

DaemonConfig config_defaults() { return DaemonConfig{}; }

DaemonConfig apply_config_defaults(const DaemonConfigFile& f) {
  const DaemonConfig d = config_defaults();
  return DaemonConfig{
      .pulse_period_ms = ms(f.pulse_period_ms, d.pulse_period_ms),
      .protection_window_ms = f.protection_window_ms.value_or(d.protection_window_ms),
      .crash_grace_ms = ms(f.crash_grace_ms, d.crash_grace_ms),
      .full_auto_update = f.full_auto_update.value_or(d.full_auto_update),
      .relay_disabled = f.relay == kRelayDisabled,
      .peer_pump = f.peer_pump.value_or(d.peer_pump),
      .registry_pump_period_ms = ms(f.registry_pump_period_ms, d.registry_pump_period_ms),
      .registry_evict_after_ms = ms(f.registry_evict_after_ms, d.registry_evict_after_ms),
      .notif_pump_period_ms = ms(f.notif_pump_period_ms, d.notif_pump_period_ms),
      .sync_pull_period_ms = ms(f.sync_pull_period_ms, d.sync_pull_period_ms),
      .update_check_period_ms = ms(f.update_check_period_ms, d.update_check_period_ms),
      .auto_suspend_after_ms = f.auto_suspend_after_ms,
      .resources_blurb = f.resources_blurb,
      .detached_subnets = f.detached_subnets.value_or(d.detached_subnets),
      .worker_reap_ttl_secs = f.worker_reap_ttl_secs.value_or(d.worker_reap_ttl_secs),
      .startup_endpoints = f.startup_endpoints.value_or(d.startup_endpoints),
      .docs_port = f.docs_port,
  };
}

std::expected<DaemonConfig, Error> read_config_checked(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (!text) {
    switch (text.error().fail) {
      case docfile::TextFail::NotFound: return config_defaults();
      case docfile::TextFail::NotUtf8: return std::unexpected(unusable(path, "stream did not contain valid UTF-8"));
      case docfile::TextFail::Unreadable: return std::unexpected(unusable(path, text.error().os.text()));
    }
  }
  auto file = rec::read<DaemonConfigFile>(*text);
  if (!file) return std::unexpected(unusable(path, file.error().text()));
  return apply_config_defaults(*file);
}

DaemonConfig read_config_file(const fs::path& path) { return read_config_checked(path).value_or(config_defaults()); }

DaemonConfig load_daemon_config() { return read_config_file(daemon_config_path()); }

std::expected<void, Error> write_config_file(const DaemonConfig& config, const fs::path& path) {
  // An operator's file that does not parse is kept for them to fix, never
  // replaced with defaults.
  if (auto current = read_config_checked(path); !current) return std::unexpected(current.error());
  if (auto ok = atomic::write_atomic(path, rec::write_pretty(to_file(config))); !ok) {
    return std::unexpected(Error{ok.error().text()});
  }
  return {};
}

std::expected<void, Error> edit_config_at(const fs::path& path, const std::function<void(DaemonConfig&)>& change) {
  fs::path lock_file = path;
  lock_file += ".lock";
  if (auto made = homedir::create_dirs(path.parent_path()); !made) return std::unexpected(Error{made.error().text()});
  auto lock = flock::lock_path(lock_file);
  if (!lock) return std::unexpected(Error{lock.error().text()});
  auto config = read_config_checked(path);
  if (!config) return std::unexpected(config.error());
  change(*config);
  return write_config_file(*config, path);
}

std::expected<void, Error> edit_config(const std::function<void(DaemonConfig&)>& change) {
  return edit_config_at(daemon_config_path(), change);
}

std::expected<bool, Error> remove_startup_endpoint_at(const fs::path& path, const std::string& id) {
  bool removed = false;
  auto ok = edit_config_at(path, [&](DaemonConfig& c) {
    removed = std::erase_if(c.startup_endpoints, [&](const StartupEndpoint& e) { return e.id == id; }) > 0;
  });
  if (!ok) return std::unexpected(ok.error());
  return removed;
}

std::expected<bool, Error> remove_startup_endpoint(const std::string& id) {
  return remove_startup_endpoint_at(daemon_config_path(), id);
}

std::expected<bool, Error> upsert_startup_endpoint_at(const fs::path& path, const StartupEndpoint& entry) {
  bool replaced = false;
  auto ok = edit_config_at(path, [&](DaemonConfig& c) {
    auto it = std::ranges::find(c.startup_endpoints, entry.id, &StartupEndpoint::id);
    replaced = it != c.startup_endpoints.end();
    if (replaced) {
      *it = entry;
    } else {
      c.startup_endpoints.push_back(entry);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return replaced;
}

std::expected<bool, Error> upsert_startup_endpoint(const StartupEndpoint& entry) {
  return upsert_startup_endpoint_at(daemon_config_path(), entry);
}

}  // namespace kiv::config

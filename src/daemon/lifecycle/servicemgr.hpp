// The service manager seam: where the operating system could keep a managed
// daemon service that starts, stops and reports the daemon instead of the
// detached launch.
//
// On Linux the manager is the user's systemd instance, reached through
// `systemctl --user`, and the service is the user unit "kiv-core.service".
// When the user manager does not answer (no systemd, no user session bus)
// the manager is unavailable: no service is installed, starting and stopping
// fail, and the status note says so. Each use makes its own manager; a
// manager asks systemd once for the unit's state and keeps that answer. One
// thread at a time per manager.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::daemon {

// The user unit of a managed daemon.
inline constexpr std::string_view kServiceUnit = "kiv-core.service";
// Longest wait for one systemctl run.
inline constexpr std::chrono::milliseconds kSystemctlBound{10'000};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // A managed service is installed.
  virtual bool installed() = 0;
  // That service is running.
  virtual bool active() = 0;
  virtual std::expected<void, std::string> start() = 0;
  virtual std::expected<void, std::string> stop() = 0;
  // The manager's name for its service mode.
  virtual std::string name() const = 0;
  // A note on the manager when no service is installed, for the status view.
  virtual std::optional<std::string> logon_status() = 0;
};

// What systemd said about the unit.
struct UnitState {
  bool answered = false;  // the user manager answered at all
  std::string load_state;
  std::string active_state;
};

// Reads `systemctl show -p LoadState -p ActiveState` output.
UnitState parse_unit_state(std::string_view show_output);

// The systemd user manager through the systemctl at `systemctl` (none: not
// found on PATH, so unavailable).
std::unique_ptr<ServiceManager> systemd_user_manager(std::optional<std::filesystem::path> systemctl);
// The manager of this machine.
std::unique_ptr<ServiceManager> make_service_manager();

// The manager's name when a managed service is installed and active: a
// foreground daemon would fight it for the sockets.
std::optional<std::string> managed_service_conflict(ServiceManager& manager);

}  // namespace kiv::daemon

#include "daemon/lifecycle/servicemgr.hpp"

#include <vector>

#include "platform/fileio.hpp"
#include "platform/process.hpp"

namespace kiv::daemon {

namespace {

constexpr std::string_view kUnavailableNote = "service manager unavailable (systemctl --user does not answer)";

class SystemdUserManager final : public ServiceManager {
 public:
  explicit SystemdUserManager(std::optional<std::filesystem::path> systemctl) : systemctl_(std::move(systemctl)) {}

  bool installed() override { return state().answered && state().load_state == "loaded"; }
  bool active() override {
    return installed() && (state().active_state == "active" || state().active_state == "reloading");
  }
  std::expected<void, std::string> start() override { return control("start"); }
  std::expected<void, std::string> stop() override { return control("stop"); }
  std::string name() const override { return "systemd"; }
  std::optional<std::string> logon_status() override {
    if (!state().answered) return std::string(kUnavailableNote);
    return std::nullopt;
  }

 private:
  std::expected<process::Output, std::string> systemctl(std::vector<std::string> args) {
    if (!systemctl_) return std::unexpected(std::string("systemctl not found on PATH"));
    args.insert(args.begin(), "--user");
    auto out = process::run_capture(process::Command{.program = *systemctl_, .args = std::move(args)}, kSystemctlBound);
    if (!out) return std::unexpected(out.error().text());
    return std::move(*out);
  }

  const UnitState& state() {
    if (!state_) {
      auto out = systemctl({"show", "--property=LoadState", "--property=ActiveState", std::string(kServiceUnit)});
      state_ = out && out->status.success() ? parse_unit_state(out->out) : UnitState{};
    }
    return *state_;
  }

  std::expected<void, std::string> control(const std::string& verb) {
    if (!state().answered) return std::unexpected(std::string(kUnavailableNote));
    auto out = systemctl({verb, std::string(kServiceUnit)});
    if (!out) return std::unexpected(out.error());
    if (!out->status.success()) {
      return std::unexpected("systemctl --user " + verb + " " + std::string(kServiceUnit) + " failed (" +
                             out->status.text() + "): " + std::string(fileio::trim(out->err)));
    }
    return {};
  }

  std::optional<std::filesystem::path> systemctl_;
  std::optional<UnitState> state_;
};

}  // namespace

UnitState parse_unit_state(std::string_view show_output) {
  UnitState s{.answered = true};
  while (!show_output.empty()) {
    const auto nl = show_output.find('\n');
    const std::string_view line = fileio::trim(show_output.substr(0, nl));
    show_output = nl == std::string_view::npos ? std::string_view{} : show_output.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") s.load_state = value;
    if (key == "ActiveState") s.active_state = value;
  }
  return s;
}

std::unique_ptr<ServiceManager> systemd_user_manager(std::optional<std::filesystem::path> systemctl) {
  return std::make_unique<SystemdUserManager>(std::move(systemctl));
}

std::unique_ptr<ServiceManager> make_service_manager() {
  return systemd_user_manager(process::find_on_path("systemctl"));
}

std::optional<std::string> managed_service_conflict(ServiceManager& manager) {
  if (manager.installed() && manager.active()) return manager.name();
  return std::nullopt;
}

}  // namespace kiv::daemon

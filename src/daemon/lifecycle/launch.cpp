#include "daemon/lifecycle/launch.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/out.hpp"
#include "daemon/deelevate.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "platform/process.hpp"
#include "proto/emit.hpp"

extern char** environ;

namespace kiv::daemon {

namespace fs = std::filesystem;

namespace {

struct RungWords {
  LaunchRung rung;
  std::string_view forced;  // KIV_FORCE_LAUNCH_RUNG value
  std::string_view name;    // notices and the marker file
};

constexpr RungWords kRungs[] = {
    {LaunchRung::Systemd, "systemd", "SYSTEMD"},
    {LaunchRung::DoubleFork, "doublefork", "DOUBLE_FORK"},
    {LaunchRung::Setsid, "setsid", "SETSID"},
    {LaunchRung::Plain, "plain", "PLAIN"},
};

constexpr Ladder kDefaultLadder = {LaunchRung::Systemd, LaunchRung::DoubleFork, LaunchRung::Setsid, LaunchRung::Plain};

// Variables besides KIV_* that the unit's daemon needs to find this home
// and these sockets.
constexpr std::string_view kUnitEnv[] = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "LOCALAPPDATA", "HOME",
                                         "COMPUTERNAME",    "PATH"};

Error other(std::string text) { return Error{codec::Kind::Other, std::move(text)}; }

std::vector<std::string> this_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::expected<pid_t, Error> launch_via_systemd(const fs::path& exe, const std::vector<std::string>& args) {
  auto systemd_run = process::find_on_path("systemd-run");
  if (!systemd_run) return std::unexpected(other("systemd-run not found on PATH"));
  const std::string unit = "kiv-daemon-launch-" + std::to_string(::getpid());
  auto out = process::run_capture(
      process::Command{.program = *systemd_run, .args = systemd_run_args(unit, exe, args, this_environment())},
      kSystemdRunBound);
  if (!out) return std::unexpected(other("systemd-run: " + out.error().text()));
  if (!out->status.success()) {
    return std::unexpected(
        other("systemd-run failed (" + out->status.text() + "): " + std::string(fileio::trim(out->err))));
  }
  return 0;
}

std::expected<pid_t, Error> launch_forked(const fs::path& exe, const std::vector<std::string>& args,
                                          process::Detach detach) {
  auto child = process::start(process::Command{.program = exe, .args = args, .detach = detach});
  if (!child) return std::unexpected(other(child.error().text()));
  return child->pid();
}

}  // namespace

std::string_view rung_name(LaunchRung rung) {
  for (const auto& r : kRungs)
    if (r.rung == rung) return r.name;
  return "UNKNOWN";
}

Ladder launch_ladder(std::optional<std::string_view> forced) {
  if (forced) {
    for (const auto& r : kRungs)
      if (r.forced == *forced) return Ladder{r.rung, r.rung, r.rung, r.rung};
  }
  return kDefaultLadder;
}

std::vector<std::string> systemd_run_args(std::string_view unit, const fs::path& exe,
                                          const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = {"--user",
                                "--quiet",
                                "--collect",
                                "--unit=" + std::string(unit),
                                "--property=StandardInput=null",
                                "--property=StandardOutput=null",
                                "--property=StandardError=null"};
  for (const auto& entry : env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool wanted = name.starts_with("KIV_") && entry.find('=') != std::string::npos;
    for (auto v : kUnitEnv) wanted = wanted || (name == v && entry.find('=') != std::string::npos);
    if (wanted) a.push_back("--setenv=" + entry);
  }
  a.push_back("--");
  a.push_back(exe.string());
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

std::expected<pid_t, Error> launch_via(LaunchRung rung, const fs::path& exe, const std::vector<std::string>& args) {
  switch (rung) {
    case LaunchRung::Systemd:
      return launch_via_systemd(exe, args);
    case LaunchRung::DoubleFork:
      return launch_forked(exe, args, process::Detach::DoubleFork);
    case LaunchRung::Setsid:
      return launch_forked(exe, args, process::Detach::NewSession);
    case LaunchRung::Plain:
      return launch_forked(exe, args, process::Detach::None);
  }
  return std::unexpected(other("unknown launch rung"));
}

std::expected<pid_t, Error> choose_launch_rung(const fs::path& exe, const std::vector<std::string>& args) {
  const auto forced = homedir::process_env("KIV_FORCE_LAUNCH_RUNG");
  std::optional<Error> last;
  for (LaunchRung rung : launch_ladder(forced)) {
    auto pid = launch_via(rung, exe, args);
    if (!pid) {
      last = pid.error();
      continue;
    }
    const std::string name(rung_name(rung));
    out::eprintln("DAEMON_LAUNCH_VIA_" + name + ": pid " + std::to_string(*pid));
    if (auto marker = homedir::process_env("KIV_LAUNCH_RUNG_MARKER")) (void)fileio::write_file(*marker, name);
    if (rung == LaunchRung::Plain) {
      emit::emit_line(
          "DETACH_IN_JOB: daemon launched IN the launching terminal's session (may be reaped if the launching "
          "terminal/tab closes)");
    }
    return *pid;
  }
  return std::unexpected(*last);
}

std::expected<void, Error> spawn_detached_daemon() {
  fs::path exe;
  if (auto seam = homedir::process_env("KIV_TEST_DAEMON_EXE"); seam && !seam->empty()) {
    exe = *seam;
  } else {
    auto self = process::current_exe();
    if (!self) return std::unexpected(other(self.error().text()));
    exe = *self;
  }
  auto respawned = deelevate::respawn_unelevated(exe, kDaemonArgs);
  if (!respawned) {
    return std::unexpected(
        other("DEELEVATE_FAIL: " + respawned.error().text() +
              " — refusing to start an ELEVATED daemon (it would deny unelevated clients); run kiv from an unelevated "
              "shell"));
  }
  if (*respawned) return {};
  if (deelevate::is_elevated())
    emit::emit_line("ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token");
  auto pid = choose_launch_rung(exe, kDaemonArgs);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

std::expected<pid_t, Error> spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  return launch_forked(program, args, process::Detach::NewSession);
}

std::string launcher_description() {
  auto exe = process::current_exe();
  std::string name = exe && !exe->filename().empty() ? exe->filename().string() : "unknown-image";
  return name + " pid=" + std::to_string(::getpid());
}

}  // namespace kiv::daemon

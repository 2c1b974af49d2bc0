#include "daemon/lifecycle/svcchild.hpp"

#include <signal.h>

#include "base/out.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"

namespace kiv::daemon {

std::expected<ServiceChild, platform::Error> spawn_service_in_job(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_add, const std::vector<std::string>& env_remove,
    const std::optional<std::filesystem::path>& log) {
  process::Fd log_fd;
  if (log) {
    auto opened = process::open_log(*log);
    if (!opened) return std::unexpected(opened.error());
    log_fd = std::move(*opened);
  }
  process::Command cmd{.program = program, .args = args};
  cmd.env_add = env_add;
  cmd.env_remove = env_remove;
  cmd.stdout_fd = cmd.stderr_fd = log_fd.get();
  cmd.detach = process::Detach::NewGroup;
  cmd.die_with_creator = true;
  cmd.gated = true;
  auto child = process::start(cmd);
  if (!child) return std::unexpected(child.error());
  log_fd.reset();  // the child holds its own copy

  const bool job = child->leads_group();
  if (!job) {
    emit::emit_line("SERVICE_JOB_UNAVAILABLE: could not give the child a process group of its own (pid " +
                    std::to_string(child->pid()) +
                    ") — the service runs, but a force-kill will not reach its descendants");
  }
  ServiceChild svc(std::move(*child), job);
  if (auto released = svc.child_.release(); !released) {
    svc.kill();
    return std::unexpected(platform::plain_error("could not resume the suspended child", released.error().text()));
  }
  return svc;
}

std::expected<std::optional<int>, platform::Error> ServiceChild::wait(std::chrono::milliseconds timeout) {
  auto st = child_.wait_for(timeout);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::optional<int>{};
  return std::optional<int>{(*st)->shell_code()};
}

std::optional<std::string> kill_service_tree(ServiceChild& child) {
  const process::Pid pid = child.pid();
  // Noted before anything dies: once a parent goes, its children are
  // re-parented and no longer found under it.
  const auto tree = proc::descendant_pids(static_cast<proc::Pid>(pid));
  std::optional<std::string> incomplete;
  if (child.job_) {
    if (auto killed = process::kill_group(pid); !killed && !killed.error().is(ESRCH)) {
      incomplete = "SERVICE_TREE_KILL_INCOMPLETE: the TREE claim was NOT honored for pid " + std::to_string(pid) +
                   " — its descendants may still be RUNNING and nothing holds a handle to them, so no later sweep can "
                   "reach them. Tearing down through its process group (pgid " +
                   std::to_string(pid) + ") failed (" + killed.error().text() +
                   "); the process itself was still killed. Kill-time twin of SERVICE_JOB_UNAVAILABLE, which "
                   "announces this same loss at spawn time.";
    }
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) proc::terminate_pid(*it);
  (void)child.child_.signal(SIGKILL);
  return incomplete;
}

void ServiceChild::kill() {
  if (auto message = kill_service_tree(*this)) out::eprintln(*message);
}

}  // namespace kiv::daemon

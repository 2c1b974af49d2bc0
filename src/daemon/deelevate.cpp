#include "daemon/deelevate.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "proto/emit.hpp"

namespace kiv::deelevate {

namespace {

using Clock = std::chrono::steady_clock;

// How long terminate waits for the killed processes to be gone.
constexpr std::chrono::milliseconds kKillSettle{2000};
constexpr std::chrono::milliseconds kKillPoll{10};

constexpr const char* kPassthrough[] = {"KIV_HOME", "XDG_RUNTIME_DIR"};

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

std::optional<homedir::Invoker> unelevated_user() {
  auto inv = homedir::elevated_invoker();
  if (!inv || inv->uid == 0) return std::nullopt;
  return inv;
}

bool would_deelevate() { return is_elevated() && unelevated_user().has_value(); }

std::vector<std::pair<std::string, std::string>> passthrough_env() {
  std::vector<std::pair<std::string, std::string>> add;
  for (const char* name : kPassthrough) {
    if (auto v = homedir::process_env(name); v && !v->empty()) add.emplace_back(name, *v);
  }
  return add;
}

std::expected<pid_t, Error> spawn_as(const homedir::Invoker& user, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  process::Command cmd{.program = program, .args = args};
  cmd.base_env = process::login_env(user.uid);
  cmd.env_add = passthrough_env();
  cmd.detach = process::Detach::DoubleFork;
  cmd.user = process::user_of(user.uid, user.gid);
  auto child = process::start(cmd);
  if (!child) return std::unexpected(child.error());
  return child->pid();
}

std::expected<std::optional<pid_t>, Error> respawn_unelevated(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args) {
  if (!is_elevated()) return std::optional<pid_t>{};
  auto user = unelevated_user();
  if (!user) return std::optional<pid_t>{};
  auto pid = spawn_as(*user, program, args);
  if (!pid) return std::unexpected(pid.error());
  return std::optional<pid_t>{*pid};
}

std::shared_ptr<ReapJob> ReapJob::create() {
  auto ok = process::become_subreaper();
  if (!ok) emit::emit_line("REAP_JOB_CREATE_FAIL: brain subtree will not auto-reap on stop");
  return std::make_shared<ReapJob>(ok.has_value());
}

void ReapJob::assign(proc::Pid pid) {
  if (!active_) return;
  auto id = proc::process_identity(pid);
  if (id.kind != proc::Identity::Kind::Alive) {
    emit::emit_line("REAP_JOB_ASSIGN_FAIL: brain not enrolled; its subtree may orphan on stop");
    return;
  }
  std::lock_guard lock(mu_);
  members_.emplace_back(pid, id.created);
}

void ReapJob::terminate() {
  if (!active_) return;
  std::vector<proc::Pid> killed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, created] : members_) {
      if (proc::process_identity(pid) != proc::Identity::alive(created)) continue;  // gone, or a reused pid
      auto tree = proc::descendant_pids(pid);
      tree.push_back(pid);
      proc::kill_tree(pid);
      killed.insert(killed.end(), tree.begin(), tree.end());
    }
    members_.clear();
  }
  const auto deadline = Clock::now() + kKillSettle;
  auto running = [&] {
    std::size_t n = 0;
    for (proc::Pid p : killed) n += proc::pid_gone(p) ? 0 : 1;
    return n;
  };
  while (running() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(kKillPoll);
  if (const std::size_t n = running(); n > 0) {
    emit::emit_line("REAP_JOB_TERMINATE_FAIL: brain subtree NOT reaped (" + std::to_string(n) +
                    " process(es) still running); its processes may still be running and the daemon holds no other "
                    "handle to reach them");
  }
}

}  // namespace kiv::deelevate

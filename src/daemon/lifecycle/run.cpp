#include "daemon/lifecycle/run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/thread.hpp"
#include "daemon/brainproc/supervisor.hpp"
#include "daemon/broker/dispatch.hpp"
#include "daemon/broker/state.hpp"
#include "daemon/config.hpp"
#include "daemon/conn.hpp"
#include "daemon/daemon.hpp"
#include "daemon/lifecycle/launch.hpp"
#include "daemon/lifecycle/presence.hpp"
#include "daemon/deelevate.hpp"
#include "daemon/seedmap.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "platform/process.hpp"
#include "proto/emit.hpp"
#include "store/trust/access.hpp"
#include "store/node/attachment.hpp"
#include "store/node/nodeid.hpp"
#include "store/node/perch.hpp"
#include "store/endpoint/perchgc.hpp"

namespace kiv::daemon {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Error other(std::string text) { return Error{codec::Kind::Other, std::move(text)}; }

// One line for a start step whose subsystem this build does not have yet.
void unavailable(std::string_view what, std::string_view consequence) {
  emit::emit_line("DAEMON_STEP_UNAVAILABLE: " + std::string(what) + " (not in this build yet) — " +
                  std::string(consequence));
}

// Step 2. Success with true: an unelevated copy took over and this one ends.
std::expected<bool, Error> drop_elevation(std::optional<HomeClaim>& claim) {
  if (!deelevate::is_elevated()) return false;
  auto exe = process::current_exe();
  if (!exe) return std::unexpected(other(exe.error().text()));
  auto user = deelevate::unelevated_user();
  if (!user) {
    emit::emit_line("ELEVATED_DAEMON: no unelevated identity to drop to — serving with the elevated token");
    return false;
  }
  claim.reset();  // the copy claims the home for itself
  auto pid = deelevate::spawn_as(*user, *exe, kDaemonArgs);
  if (!pid) {
    return std::unexpected(other("DEELEVATE_FAIL: " + pid.error().text() +
                                 " — refusing to serve with the elevated token; run kiv from an unelevated shell"));
  }
  emit::emit_line("DEELEVATED_RESPAWN: unelevated daemon pid " + std::to_string(*pid) + "; elevated copy exits");
  return true;
}

// Step 5. An unusable daemon.json is reported and kept; the attachments are
// then left as they are rather than reset from defaults the operator never
// chose.
void reset_attachments() {
  auto config = config::read_config_checked(config::daemon_config_path());
  if (!config) {
    emit::emit_line("DAEMON_CONFIG_INVALID: " + config.error().text() +
                    " — serving with the defaults; subnet attachments and the file are left as they are");
    return;
  }
  const auto store = attachment::store_from_names(config->detached_subnets);
  if (auto saved = attachment::save_attachment_store(store); !saved)
    emit::emit_line("ATTACHMENT_RESET_FAIL: " + saved.error().text() + " — serving with all subnets attached");
  for (const auto& subnet : store.detached)
    emit::emit_line("SUBNET_DETACHED:" + subnet + " (startup default — run: kiv subnet attach " + subnet + ")");
}

// The end of the daemon that no stop request asked for: a serving loop that
// ended. The first cause is kept; asking cancels the seed socket's accept
// loop, whose end ends run_daemon and so the process.
class Ending {
 public:
  void end(Error cause) {
    {
      std::lock_guard lock(mu_);
      if (!cause_) cause_ = std::move(cause);
    }
    source_.request_stop();
  }
  std::stop_token token() const { return source_.get_token(); }
  std::optional<Error> cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

 private:
  std::stop_source source_;
  mutable std::mutex mu_;
  std::optional<Error> cause_;  // guarded by mu_
};

void start_thread(std::string name, std::function<void()> body) {
  // Daemon threads are never joined: they end with the process.
  spawn(std::move(name), std::move(body)).detach();
}

// Steps 8 to 13: the broker state and what needs it. None when the broker
// socket cannot be served; the daemon then goes on without a broker.
std::shared_ptr<broker::BrokerState> start_broker(const std::shared_ptr<Ending>& ending) {
  auto state = broker::build_broker(broker_socket_name(), broker::effects_log_path());
  if (!state) {
    emit::emit_line("BROKER_BIND_FAIL: " + state.error().text());
    return nullptr;
  }
  // The accept loop returns only when its listener fails for good. A daemon
  // whose broker socket is no longer served must not look alive: it ends, so
  // that whatever supervises it starts a whole one.
  start_thread("broker-accept", [broker = *state, ending] {
    auto served = broker::broker_serve(broker);
    const std::string why = served ? "the accept loop returned" : served.error().text();
    emit::emit_line("BROKER_SERVE_ENDED: " + why + " — the daemon ends so that it can be started afresh");
    ending->end(other("the broker socket is no longer served (" + why + ")"));
  });
  // 10: the network bind retry comes with the network endpoint (step 7).
  unavailable("the attach observer", "linked shells receive no attachment frames this run");
  unavailable("the startup endpoint replay", "saved startup endpoints are not brought up this run");
  unavailable("the docs server", "HTTP serving unavailable this run");
  return std::move(*state);
}

}  // namespace

fs::path home_claim_path() { return perch::home_dir() / "daemon.lock"; }

std::expected<HomeClaim, Error> claim_home() {
  const fs::path home = perch::home_dir();
  if (auto made = homedir::create_dirs(home); !made) return std::unexpected(other(made.error().text()));
  auto lock = flock::LockFile::open(home_claim_path());
  if (!lock) return std::unexpected(other(lock.error().text()));
  const auto deadline = Clock::now() + kClaimWait;
  while (true) {
    auto taken = lock->try_lock();
    if (taken) return HomeClaim(std::move(*lock));
    if (!flock::held_elsewhere(taken.error())) return std::unexpected(other(taken.error().text()));
    if (daemon_alive() || Clock::now() >= deadline) {
      return std::unexpected(
          other("another daemon already runs for this home (" + home.string() + ") — nothing of it was touched"));
    }
    std::this_thread::sleep_for(kClaimPoll);  // a daemon that has stopped answering is on its way out
  }
}

void scrub_inherited_session_env() {
  for (const char* name : kScrubbedEnv) ::unsetenv(name);
}

void perch_census() {
  const fs::path root = perch::perch_root_dir();
  std::error_code ec;
  const bool missing = !fs::exists(root, ec) && !ec;  // a fresh home has no tree yet: nothing to count
  const auto report = missing ? perchgc::GcReport{root, true, {}, {}} : perchgc::reap_residue(root, false);
  if (!report.root_readable) {
    emit::emit_line("PERCH_CENSUS_SKIPPED: perch tree unreadable — nothing classified");
    return;
  }
  std::size_t occupied = 0;
  for (const auto& e : report.entries) occupied += perchgc::is_occupied(e.verdict) ? 1 : 0;
  auto count = [&](perchgc::GcVerdict v) { return std::to_string(perchgc::count_with_verdict(report, v)); };
  emit::emit_line("PERCH_CENSUS: " + std::to_string(report.entries.size()) + " perch dir(s) — " +
                  std::to_string(occupied) + " occupied, " + count(perchgc::GcVerdict::ResidueReapable) +
                  " reapable, " + count(perchgc::GcVerdict::ResidueWithSpool) + " refused (spool), " +
                  count(perchgc::GcVerdict::ResidueEmpty) +
                  " refused (empty); report only, nothing removed (see: kiv endpoint gc)");
}

std::expected<void, Error> run_daemon(HomeClaim claim) {
  std::optional<HomeClaim> held(std::move(claim));
  // 1
  scrub_inherited_session_env();
  conn::init_clock();
  // The access store is read before anything else makes the identity folder,
  // so that a first boot mints it quietly: nothing was there to lose.
  (void)access::load_access_store();
  // Every connection costs a descriptor: meet the hard limit, not the
  // customary soft 1,024.
  if (auto raised = process::raise_descriptor_limit(); !raised)
    emit::emit_line("DESCRIPTOR_LIMIT_UNRAISED: " + raised.error().text() + " — serving with the limit as it is");
  // 2
  auto handed_over = drop_elevation(held);
  if (!handed_over) return std::unexpected(handed_over.error());
  if (*handed_over) return {};
  // 3
  auto seeds = seedmap::seed_map_new();
  // 4
  unavailable("the context store's stale lock sweep", "stale index.lock files are left in place");
  // 5
  reset_attachments();
  // 6
  start_thread("perch-census", perch_census);
  // 7
  if (auto key = nodeid::load_node_key(); key) {
    unavailable("the network endpoint", "the broker runs net-less, without a bind retry");
  } else {
    emit::emit_line("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry");
    emit::emit_line("NODE_KEY_FAIL_CAUSE: " + key.error().explained());
  }
  // 8 to 13 need the broker state. Held for the whole run: the tunnel hub, the
  // adapter service host and the brain supervisor (14 to 16) are to be handed it.
  auto ending = std::make_shared<Ending>();
  const auto broker = start_broker(ending);
  // 14
  unavailable("the digest, drive and tunnel hubs", "their sockets are not served this run");
  // 15
  unavailable("the adapter service host", "the service socket is not served and no adapter service is started");
  // 16
  auto reap_job = deelevate::ReapJob::create();
  std::function<bool()> broker_probe;
  if (broker) broker_probe = [broker] { return !broker::any_session_wedged(*broker); };
  auto supervisor = brainproc::start_brain_supervisor(std::make_shared<std::atomic<bool>>(false), reap_job,
                                                      std::move(broker_probe));
  if (broker) broker::install_brain_restart(*broker, supervisor.restart_request());
  // 17: a failure only costs `node status` the pid.
  (void)fileio::write_file(daemon_pid_path(), std::to_string(::getpid()));
  // 18
  auto served = seedmap::seedmap_serve(seed_socket_name(), seeds, {}, ending->token());
  // 19: the supervisor kills its brain before the reap job sweeps the rest.
  supervisor.stop();
  reap_job->terminate();
  if (auto cause = ending->cause()) return std::unexpected(std::move(*cause));
  return served;
}

}  // namespace kiv::daemon

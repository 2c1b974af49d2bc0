#include "daemon/brainproc/pumppaths.hpp"

#include <string>
#include <system_error>

#include "daemon/brain.hpp"
#include "daemon/daemon.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/delivery/notif.hpp"
#include "store/node/perch.hpp"

namespace kiv::brainproc {

namespace fs = std::filesystem;

PumpPaths build_pump_paths() {
  const fs::path home = perch::home_dir();
  const fs::path identity = perch::identity_dir();
  return PumpPaths{
      .perch_root = perch::perch_root_dir(),
      .context_dir = home / "context",
      .notifs_db = identity / "notifs.db",
      .scratch_dir = home / "scratch" / "pump",
      .subnet_store = identity / "subnet.json",
      .visibility_store = identity / "visibility.json",
      .op_counter = identity / "pump-ops.json",
      .release_cache = home / "releases",
      .release_keys = identity / "release-keys.json",
      .sync_trigger = identity / "sync-pull-now",
      .advertise_trigger = identity / "advertise-now",
      .peer_addrs = identity / "peer-addrs.json",
      .heartbeat = daemon::pump_heartbeat_path(),
      .rotation_pending = identity / "rotation-pending.json",
      .seal_store = perch::seals_path(),
      .enrollment_store = perch::enrollments_path(),
  };
}

void write_heartbeat(const fs::path& path) {
  (void)homedir::create_dirs(path.parent_path());
  (void)atomic::write_atomic(path, std::to_string(brain::now_ms()));
}

std::expected<effect::OpId, epoch::Error> mint_op_id(epoch::EpochCounter& counter) {
  auto n = epoch::bump_epoch(counter);
  if (!n) return std::unexpected(n.error());
  return effect::minted_op_id(effect::Minter::Pump, *n);
}

void migrate_notifications(const PumpPaths& paths) {
  auto db = notif::migrate_notifs(paths.notifs_db);
  auto dismissed = db ? notif::dismiss_update_prompts(db->get()) : std::unexpected(db.error());
  if (!dismissed) {
    emit::emit_line("NOTIF_MIGRATE_SKIP: " + dismissed.error().text() + " [REQ-NOTIF-MIGRATE]");
  } else if (*dismissed > 0) {
    emit::emit_line("NOTIF_MIGRATE: auto-dismissed " + std::to_string(*dismissed) +
                    " stale kiv-update notif(s) (ADR-0046) [REQ-NOTIF-MIGRATE]");
  }
}

}  // namespace kiv::brainproc

// Where the peer pump finds every file it touches, the two small files it
// owns (its heartbeat and its op-id counter), and the start-up repair of the
// notification database that every start of the pump body runs.
//
// `PumpPaths` is built once per pump thread from the resolved home. The
// heartbeat file holds the current Unix time in milliseconds as decimal
// digits and nothing else; the op-id counter `pump-ops.json` holds one
// decimal number (not JSON, despite its name), persisted with a synced write
// before a minted id is used, so ids stay unique across pump restarts.
// Heartbeat failures are ignored. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "daemon/effect.hpp"
#include "store/node/epoch.hpp"

namespace kiv::brainproc {

struct PumpPaths {
  std::filesystem::path perch_root;
  std::filesystem::path context_dir;       // HOME/context
  std::filesystem::path notifs_db;         // identity/notifs.db
  std::filesystem::path scratch_dir;       // HOME/scratch/pump
  std::filesystem::path subnet_store;      // identity/subnet.json
  std::filesystem::path visibility_store;  // identity/visibility.json
  std::filesystem::path op_counter;        // identity/pump-ops.json
  std::filesystem::path release_cache;     // HOME/releases
  std::filesystem::path release_keys;      // identity/release-keys.json
  std::filesystem::path sync_trigger;      // identity/sync-pull-now
  std::filesystem::path advertise_trigger;  // identity/advertise-now
  std::filesystem::path peer_addrs;        // identity/peer-addrs.json
  std::filesystem::path heartbeat;         // identity/pump-heartbeat.json
  std::filesystem::path rotation_pending;  // identity/rotation-pending.json
  std::filesystem::path seal_store;
  std::filesystem::path enrollment_store;

  // roster.json and attachment.json lie beside the subnet store.
  std::filesystem::path roster() const { return subnet_store.parent_path() / "roster.json"; }
  std::filesystem::path attachment() const { return subnet_store.parent_path() / "attachment.json"; }
};

// The layout under the resolved home.
PumpPaths build_pump_paths();

// Replaces the heartbeat file with the current Unix time in milliseconds,
// creating its directory when missing; failures are ignored.
void write_heartbeat(const std::filesystem::path& path);

// Bumps the counter (persisted first) and pairs the new value with the pump
// minter; the counter's error when it cannot be persisted.
std::expected<effect::OpId, epoch::Error> mint_op_id(epoch::EpochCounter& counter);

// Opens the notifications database (with its migrations) and dismisses the
// stale "consent" and "rollback" prompts of "kiv-update": "NOTIF_MIGRATE:
// auto-dismissed <n> stale kiv-update notif(s) ..." when some were, nothing
// when none; "NOTIF_MIGRATE_SKIP: <error> ..." when the database fails.
void migrate_notifications(const PumpPaths& paths);

}  // namespace kiv::brainproc

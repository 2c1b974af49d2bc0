// This node's side of inbound admission: its id, its engine room, the
// subnets through which a remote node is known, and how its owner is told of
// a store that cannot be read. The engine room, subnet and roster state each
// come from their own store; a subnet or roster document that is missing or
// unreadable counts as empty (no subnets, no members), and an unreadable one
// is set aside by its store.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "proto/identity.hpp"
#include "store/trust/access_admit.hpp"
#include "store/trust/engineroom.hpp"
#include "store/node/epoch.hpp"
#include "store/node/nodeid.hpp"
#include "store/delivery/notif.hpp"
#include "store/node/perch.hpp"
#include "store/node/roster.hpp"
#include "store/node/subnet.hpp"

namespace kiv::access {
namespace {

namespace fs = std::filesystem;

// The subnets of this node's subnet store, in stored order, in which the
// roster lists `node` as a member without a tombstone for the pair.
std::vector<std::string> live_subnets_of(std::string_view node) {
  const roster::RosterStore members = roster::load_roster();
  const subnet::SubnetStore subnets = subnet::load_subnet_store();
  std::vector<std::string> out;
  for (const auto& record : subnet::subnet_records_iter(subnets)) {
    if (roster::is_live_member(members, record.name, node)) out.push_back(record.name);
  }
  return out;
}

// The owner's notice of a store that cannot be read, as a node notification:
// one per episode, and a new one retires the one before.
constexpr std::string_view kDegradedKind = "access-store-degraded";
constexpr std::string_view kDegradedKey = "kiv:access-store-degraded";
constexpr std::string_view kSystemSender = "system";

// The daemon's persisted standard error, which the daemon layer writes under
// the home; the owner reads it as the daemon's log.
fs::path daemon_log_path() { return perch::home_dir() / "logs" / "daemon.stderr.log"; }

bool is_own_stderr(const fs::path& file) {
  struct stat err {}, log {};
  return ::fstat(STDERR_FILENO, &err) == 0 && ::stat(file.c_str(), &log) == 0 && err.st_dev == log.st_dev &&
         err.st_ino == log.st_ino;
}

void append_to_daemon_log(std::string_view line) {
  const fs::path log = daemon_log_path();
  if (is_own_stderr(log)) return;  // the daemon's own notice is there already
  if (!homedir::create_dirs(log.parent_path())) return;
  // One write in append mode: it never splits a line of the daemon's own.
  (void)fileio::append_file(log, emit::line_bytes(line));
}

void post_node_notification(std::string_view line) {
  const subnet::SubnetStore subnets = subnet::load_subnet_store();
  if (subnets.subnets.empty()) return;  // notifications are read per subnet: none would show it
  auto db = notif::open_notifs();
  if (!db) {
    emit::emit_line("ACCESS_STORE_DEGRADED_NOTIF_DROP: notif store unavailable: " + db.error().text());
    return;
  }
  auto epoch = epoch::load_epoch();
  const std::string origin = existing_node_id().value_or("");
  for (const auto& s : subnets.subnets) {
    auto posted = notif::post_notif(db->get(), origin, epoch, s.name, kDegradedKind, kSystemSender, line,
                                    notif::NotifScope::Node, kDegradedKey, std::nullopt);
    if (!posted) emit::emit_line("ACCESS_STORE_DEGRADED_NOTIF_FAIL:" + s.name + ": " + posted.error().text());
  }
}

}  // namespace

void tell_node_owner(std::string_view line) {
  append_to_daemon_log(line);
  post_node_notification(line);
}

std::optional<std::string> existing_node_id() {
  auto key = nodeid::read_node_key();
  if (!key) return std::nullopt;
  return identity::pubkey_hex(identity::verifying_key(*key));
}

NodeContext node_context() {
  NodeContext ctx;
  ctx.access_path = perch::access_path();
  ctx.recent_outbound_path = perch::recent_outbound_path();
  ctx.own_node_id = existing_node_id;
  ctx.engine_room_offline = engineroom::engine_room_offline;
  ctx.perch_dir = [](std::string_view id) -> std::optional<fs::path> {
    auto dir = perch::perch_dir(id);
    return dir ? std::optional<fs::path>(*dir) : std::nullopt;
  };
  ctx.live_subnets_of = live_subnets_of;
  ctx.tell_owner = tell_node_owner;
  return ctx;
}

}  // namespace kiv::access

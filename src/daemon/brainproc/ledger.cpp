#include "daemon/brainproc/ledger.hpp"

#include <cctype>
#include <system_error>

#include "base/json.hpp"
#include "daemon/brainproc/ready.hpp"
#include "daemon/daemon.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "proto/identity.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/node/epoch.hpp"
#include "store/node/nodeid.hpp"
#include "store/delivery/notif.hpp"
#include "store/node/perch.hpp"
#include "store/node/subnet.hpp"

namespace kiv::brainproc {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kUpdateStagedKey = "kiv-core:update-staged";
constexpr std::string_view kRollbackKey = "kiv-core:rollback";
constexpr std::string_view kUpdateSender = "kiv-update";

template <class T>
std::string tagged(std::string_view phase, const T& body) {
  Ordered out = {{"phase", phase}};
  const Ordered fields = rec::to_json(body);
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return json::write_compact(out);
}

// Writes one document of the release cache, creating the cache first.
void write_release_doc(std::string_view name, const std::string& text) {
  const fs::path dir = releases_dir();
  (void)homedir::create_dirs(dir);
  (void)atomic::write_atomic(dir / name, text);
}

std::optional<json::Value> read_json(const fs::path& path) {
  auto text = fileio::read_file(path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->get<std::string>() : nullptr;
}

bool version_is(const json::Value& meta, std::uint64_t version) {
  const json::Value* v = meta.find("version");
  return v != nullptr && v->is<std::uint64_t>() && *v->get<std::uint64_t>() == version;
}

// The file name of a platform's artifact: letters, digits, '-', '.' and '_'
// stay, every other character becomes one '_'; then ".bin".
std::string artifact_file_name(std::string_view key) {
  std::string name;
  for (unsigned char c : key) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte of a character already replaced
    const bool keep = (c < 0x80) && (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_');
    name += keep ? static_cast<char>(c) : '_';
  }
  return name + ".bin";
}

std::string node_id_text() {
  auto key = nodeid::read_node_key();
  return key ? identity::pubkey_hex(identity::verifying_key(*key)) : std::string();
}

}  // namespace

std::string applied_state_text(const AppliedRecord& record) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, AppliedPending>) return tagged("applied-pending", r);
        if constexpr (std::is_same_v<T, Applied>) return tagged("applied", r);
        if constexpr (std::is_same_v<T, RolledBack>) return tagged("rolled-back", r);
      },
      record);
}

std::optional<AppliedRecord> parse_applied_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const std::string* phase = text_member(*doc, "phase");
  if (phase == nullptr) return std::nullopt;
  auto as = [&]<class T>() -> std::optional<AppliedRecord> {
    auto r = rec::read<T>(*doc);
    if (!r) return std::nullopt;
    return AppliedRecord{std::move(*r)};
  };
  if (*phase == "applied-pending") return as.template operator()<AppliedPending>();
  if (*phase == "applied") return as.template operator()<Applied>();
  if (*phase == "rolled-back") return as.template operator()<RolledBack>();
  return std::nullopt;
}

fs::path releases_dir() { return perch::home_dir() / "releases"; }

std::optional<std::string> staged_artifact_sha256(const fs::path& dir, std::uint64_t version) {
  auto signed_doc = read_json(dir / "release.json");
  if (!signed_doc) return std::nullopt;
  const std::string* meta_text = text_member(*signed_doc, "metadata_json");
  if (meta_text == nullptr || text_member(*signed_doc, "signature_hex") == nullptr) return std::nullopt;
  auto meta = json::parse(*meta_text);
  if (!meta) return std::nullopt;
  std::error_code ec;
  if (const json::Value* artifacts = meta->find("artifacts"); artifacts != nullptr && artifacts->is<json::Object>()) {
    // An update set: complete only when every platform's artifact is on disk.
    for (const json::Member& m : *artifacts->get<json::Object>()) {
      if (!fs::exists(dir / "artifacts" / artifact_file_name(m.key), ec)) return std::nullopt;
    }
    const json::Value* mine = artifacts->find(kPlatformTriple);
    if (!version_is(*meta, version) || mine == nullptr) return std::nullopt;
    const std::string* sha = text_member(*mine, "artifact_sha256");
    return sha != nullptr ? std::optional<std::string>(*sha) : std::nullopt;
  }
  // A single release.
  if (!fs::exists(dir / "artifact.bin", ec) || !version_is(*meta, version)) return std::nullopt;
  const std::string* sha = text_member(*meta, "artifact_sha256");
  return sha != nullptr ? std::optional<std::string>(*sha) : std::nullopt;
}

// ---- DaemonImageLedger ----

std::optional<AppliedRecord> DaemonImageLedger::read_applied_state() {
  auto text = fileio::read_file(releases_dir() / "applied-state.json");
  if (!text) return std::nullopt;
  return parse_applied_state(*text);
}

std::optional<std::uint64_t> DaemonImageLedger::ready_generation() {
  return read_ready(daemon::brain_ready_path()).generation;
}

std::optional<std::string> DaemonImageLedger::ready_exe_hash() {
  return read_ready(daemon::brain_ready_path()).exe_hash;
}

void DaemonImageLedger::clear_ready() {
  std::error_code ec;
  fs::remove(daemon::brain_ready_path(), ec);
}

std::optional<std::string> DaemonImageLedger::staged_release(std::uint64_t version) {
  return staged_artifact_sha256(releases_dir(), version);
}

void DaemonImageLedger::record_promoted(std::uint64_t version) {
  write_release_doc("applied-state.json", applied_state_text(Applied{version}));
  write_release_doc("applied.json", json::write_compact(Ordered{{"version", version}}));
  write_release_doc("last-outcome.json", json::write_compact(Ordered{{"outcome", "applied"}}));

  auto db = notif::open_notifs();
  if (!db) {
    emit::emit_line("UPDATE_DISMISS_DROP: notif store unavailable [REQ-NOTIF-SEAM-DISMISS]");
    return;
  }
  const subnet::SubnetStore subnets = subnet::load_subnet_store();
  for (const subnet::SubnetRecord& s : subnet::subnet_records_iter(subnets)) {
    for (std::string_view key : {kUpdateStagedKey, kRollbackKey}) {
      if (auto done = notif::dismiss_coalesced(db->get(), s.name, key); !done) {
        emit::emit_line("UPDATE_DISMISS_FAIL:" + s.name + ":" + std::string(key) + ":" + done.error().text() +
                        " [REQ-NOTIF-SEAM-DISMISS]");
      }
    }
  }
}

void DaemonImageLedger::record_rolled_back(std::uint64_t quarantine_version, std::uint64_t running_version,
                                           const std::string& rollback_binary) {
  write_release_doc("applied-state.json",
                    applied_state_text(RolledBack{quarantine_version, running_version, rollback_binary}));
  write_release_doc("last-outcome.json",
                    json::write_compact(Ordered{{"outcome", "rolled-back:" + std::to_string(quarantine_version)}}));

  auto db = notif::open_notifs();
  if (!db) {
    emit::emit_line("ROLLBACK_NOTIF_DROP: notif store unavailable");
    return;
  }
  auto epoch = epoch::load_epoch();
  const std::string origin = node_id_text();
  const std::string body = "update v" + std::to_string(quarantine_version) + " failed to come up — rolled back to v" +
                           std::to_string(running_version) +
                           ", quarantined\nthe daemon is healthy on the previous version (auto-rollback)";
  const subnet::SubnetStore subnets = subnet::load_subnet_store();
  for (const subnet::SubnetRecord& s : subnet::subnet_records_iter(subnets)) {
    auto posted = notif::post_notif(db->get(), origin, epoch, s.name, "rollback", kUpdateSender, body,
                                    notif::NotifScope::Node, kRollbackKey, std::nullopt);
    if (!posted) emit::emit_line("ROLLBACK_NOTIF_FAIL:" + s.name + ":" + posted.error().text());
  }
}

}  // namespace kiv::brainproc

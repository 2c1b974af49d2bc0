#include "cli/selfres.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "base/out.hpp"
#include "base/timefmt.hpp"
#include "base/utf8.hpp"
#include "proto/identity.hpp"
#include "store/node/nodeid.hpp"
#include "store/node/perch.hpp"
#include "store/delivery/registry.hpp"

namespace kiv::selfres {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCorruptState = "corrupt";

// The variable's value when it counts as given.
std::optional<std::string> given(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> by_session_id(std::string_view session) {
  for (const auto& dir : perch::walk_perches(perch::perch_root_dir())) {
    auto rec = info::read_info_json(dir);
    if (rec && rec->session_id == session) return rec->id;
  }
  return std::nullopt;
}

std::optional<std::string> by_endpoint_id(const std::string& id) {
  auto dir = perch::perch_dir(id);
  if (!dir || !info::read_info_json(*dir)) return std::nullopt;
  return id;
}

std::string identity_hex(const identity::SigningKey& key) { return identity::pubkey_hex(identity::verifying_key(key)); }

}  // namespace

std::optional<std::string> resolve_self_perch() {
  if (auto session = given(kSessionIdVar)) {
    if (auto id = by_session_id(*session)) return id;
  }
  if (auto agent = given(kAgentIdVar)) return agent;
  if (auto endpoint = given(kEndpointIdVar)) {
    if (auto id = by_endpoint_id(*endpoint)) return id;
  }
  return resolve_by_ancestry();
}

std::optional<std::string> resolve_by_ancestry() {
  const auto chain = proc::ancestors();
  if (chain.empty()) return std::nullopt;
  // An owner counts while its process exists; only an owner that is one of
  // the ancestors can match, and the walk has just read whether each runs.
  auto live_ancestor = [&chain](proc::Pid pid) {
    return std::any_of(chain.begin(), chain.end(), [pid](const auto& a) { return a.pid == pid && a.live; });
  };
  std::vector<OwnerEntry> owners;
  std::error_code ec;
  for (fs::directory_iterator it(perch::perch_root_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // A plain file (the agents registry and its journal) holds no record;
    // the listing already knows the type, so it is skipped unopened.
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    auto rec = info::read_info_json(it->path());
    if (!rec) continue;
    if (auto pid = info::pid_number(rec->pid); pid && live_ancestor(*pid)) owners.push_back({rec->id, *pid});
    if (rec->parent_pid && live_ancestor(*rec->parent_pid)) owners.push_back({rec->id, *rec->parent_pid});
  }
  std::vector<proc::Pid> pids;
  pids.reserve(chain.size());
  for (const auto& a : chain) pids.push_back(a.pid);
  return match_ancestor_owner(pids, owners);
}

std::optional<std::string> match_ancestor_owner(std::span<const proc::Pid> ancestors,
                                                std::span<const OwnerEntry> owners) {
  for (auto pid : ancestors) {
    std::vector<std::string> ids;
    for (const auto& o : owners) {
      if (o.pid == pid && std::find(ids.begin(), ids.end(), o.id) == ids.end()) ids.push_back(o.id);
    }
    if (ids.size() == 1) return ids.front();
    if (ids.size() > 1) {
      warn_ambiguous_owner(pid, ids);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string ambiguous_owner_text(proc::Pid pid, std::span<const std::string> ids) {
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  std::string p = std::to_string(pid);
  return "SELF_DETECT_AMBIGUOUS:" + p + ": endpoints " + joined + " all record process " + p +
         " as their owner, so this session cannot tell which one it is and will not guess. Messages carry the id "
         "you pass to --from. Bind each endpoint from its own session to make the sender resolvable.";
}

void warn_ambiguous_owner(proc::Pid pid, std::span<const std::string> ids) {
  static std::atomic<bool> written{false};
  if (written.exchange(true)) return;
  out::eprintln(ambiguous_owner_text(pid, ids));
}

LocalPerch perch_row(const fs::path& root, const fs::path& dir, const info::InfoJson& record) {
  std::error_code ec;
  return LocalPerch{.id = record.id,
                    .state = record.state,
                    .address = registry::agent_address(record.id, root),
                    .ready = fs::exists(perch::ready_marker_in(dir), ec),
                    .alive = info::is_online(dir),
                    .unbound = info::status_is_unbound(dir)};
}

std::vector<LocalPerch> scan_local_perches() {
  const fs::path root = perch::perch_root_dir();
  std::vector<LocalPerch> rows;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    if (auto rec = info::read_info_json(it->path())) {
      rows.push_back(perch_row(root, it->path(), *rec));
    } else if (fs::is_regular_file(perch::info_json_in(it->path()), sec)) {
      if (auto name = timefmt::file_name_string(it->path()))
        rows.push_back({.id = *name, .state = std::string(kCorruptState)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return rows;
}

std::vector<NestedPerch> nested_perches(std::string_view id) {
  const fs::path root = perch::perch_root_dir();
  std::vector<NestedPerch> out;
  for (const auto& [dir, custody_only] : perch::nested_with_custody(root, id)) {
    if (custody_only) {
      if (auto name = timefmt::file_name_string(dir)) out.emplace_back(*name);
    } else if (auto rec = info::read_info_json(dir)) {
      out.emplace_back(NestedFull{perch_row(root, dir, *rec), dir});
    }
  }
  return out;
}

std::optional<std::string> local_node_id() {
  auto key = nodeid::load_node_key();
  return key ? std::optional<std::string>(identity_hex(*key)) : std::nullopt;
}

std::optional<std::string> node_identity_if_present() {
  std::error_code ec;
  if (!fs::exists(perch::node_key_path(), ec)) return std::nullopt;
  auto key = nodeid::read_node_key();
  return key ? std::optional<std::string>(identity_hex(*key)) : std::nullopt;
}

bool id_eq(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

std::string refuse_inherited_session_env(const InheritedCause& cause) {
  if (const auto* var = std::get_if<InheritedVariable>(&cause)) {
    return "if you are a human whose shell inherited this, clear it and re-run: unset " + var->name;
  }
  return "run this from a terminal of your own — a shell that is not descended from an agent's hosted session";
}

}  // namespace kiv::selfres

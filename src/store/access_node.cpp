// This node's side of inbound admission: its id, its engine room and the
// subnets through which a remote node is known. The engine-room, subnet and
// roster documents belong to their own stores; admission reads only the few
// fields it needs from them, and a document that is missing or unreadable
// counts as empty (no engine room, no subnets, no members).
#include <algorithm>

#include "base/json.hpp"
#include "proto/identity.hpp"
#include "store/access_admit.hpp"
#include "store/docfile.hpp"
#include "store/nodeid.hpp"
#include "store/perch.hpp"

namespace kiv::access {
namespace {

namespace fs = std::filesystem;

std::optional<json::Value> read_json(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const json::Array& list_of(const std::optional<json::Value>& doc, std::string_view key) {
  static const json::Array kNone;
  if (!doc) return kNone;
  const auto* v = doc->find(key);
  const auto* a = v ? v->get<json::Array>() : nullptr;
  return a ? *a : kNone;
}

std::string_view text_of(const json::Value& obj, std::string_view key) {
  const auto* v = obj.find(key);
  const auto* s = v ? v->get<std::string>() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

bool engine_room_offline() {
  const auto record = read_json(perch::engine_room_path());
  if (!record || !record->is<json::Object>()) return true;
  const auto info = perch::info_json_path(kEngineRoomId);
  const auto doc = info ? read_json(*info) : std::nullopt;
  const auto* controlled = doc ? doc->find("controlled") : nullptr;
  return !(controlled && controlled->get<bool>() && *controlled->get<bool>());
}

// The subnets of this node's subnet store, in stored order, in which the
// roster lists `node` as a member without a tombstone for the pair.
std::vector<std::string> live_subnets_of(std::string_view node) {
  const auto roster = read_json(perch::roster_path());
  auto listed = [&](std::string_view list, std::string_view subnet) {
    return std::ranges::any_of(list_of(roster, list), [&](const json::Value& row) {
      return text_of(row, "pubkey_hex") == node && text_of(row, "subnet") == subnet;
    });
  };
  std::vector<std::string> out;
  for (const auto& record : list_of(read_json(perch::subnet_path()), "subnets")) {
    const auto name = text_of(record, "name");
    if (listed("members", name) && !listed("tombstones", name)) out.emplace_back(name);
  }
  return out;
}

}  // namespace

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
  ctx.engine_room_offline = engine_room_offline;
  ctx.perch_dir = [](std::string_view id) -> std::optional<fs::path> {
    auto dir = perch::perch_dir(id);
    return dir ? std::optional<fs::path>(*dir) : std::nullopt;
  };
  ctx.live_subnets_of = live_subnets_of;
  return ctx;
}

}  // namespace kiv::access

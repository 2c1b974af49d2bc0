#include "store/node/peeraddrs.hpp"

#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "proto/emit.hpp"
#include "store/mechanics/storedoc.hpp"
#include "store/node/perch.hpp"

namespace kiv::peeraddrs {
namespace {

// The document's form: `suspect` is a list on disk (repeats collapse when
// read) and is left out while empty.
struct PeerAddrDoc {
  std::map<std::string, nlohmann::ordered_json> addrs;
  std::vector<std::string> suspect;
};

}  // namespace
}  // namespace kiv::peeraddrs

template <>
struct kiv::rec::Record<kiv::peeraddrs::PeerAddrDoc> {
  using T = kiv::peeraddrs::PeerAddrDoc;
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr auto fields = std::tuple{rec::field("addrs", &T::addrs).or_default(),
                                            rec::field("suspect", &T::suspect).or_default().skip_if_default()};
};

namespace kiv::peeraddrs {
namespace {

// JSON equality with the members of objects taken in any order. Integers
// compare by value whether read as signed or unsigned; a float is never
// equal to an integer.
bool same_value(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.is_object() || b.is_object()) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_value(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

// What the refusal notice shows of an id: Some("<id>") or None.
std::string debug_id(const std::optional<std::string>& id) {
  return id ? "Some(" + json::debug_quoted(*id) + ")" : "None";
}

template <class Change>
std::expected<void, Error> change_at(const std::filesystem::path& path, Change&& change) {
  auto lock = storedoc::lock_document(path);
  if (!lock) return std::unexpected(lock.error());
  auto store = load_peer_addrs_from(path);
  if (!change(store)) return {};
  return save_peer_addrs_to(store, path);
}

}  // namespace

std::filesystem::path peer_addrs_path() { return perch::peer_addrs_path(); }

PeerAddrStore load_peer_addrs_from(const std::filesystem::path& path) {
  auto doc = storedoc::load<PeerAddrDoc>(path);
  return PeerAddrStore{std::move(doc.addrs), std::set<std::string>(doc.suspect.begin(), doc.suspect.end())};
}

PeerAddrStore load_peer_addrs() { return load_peer_addrs_from(peer_addrs_path()); }

std::expected<void, Error> save_peer_addrs_to(const PeerAddrStore& store, const std::filesystem::path& path) {
  return storedoc::save(PeerAddrDoc{store.addrs, {store.suspect.begin(), store.suspect.end()}}, path);
}

PeerAddrStore empty_peer_addr_store() { return {}; }

std::optional<std::string> addr_node_id(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("id");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::ordered_json> stored_addr(const PeerAddrStore& store, std::string_view peer) {
  auto it = store.addrs.find(std::string(peer));
  if (it == store.addrs.end()) return std::nullopt;
  return it->second;
}

std::optional<nlohmann::ordered_json> usable_addr(const PeerAddrStore& store, std::string_view peer) {
  if (is_suspect(store, peer)) return std::nullopt;
  auto value = stored_addr(store, peer);
  if (!value || addr_node_id(*value) != peer) return std::nullopt;
  return value;
}

bool is_suspect(const PeerAddrStore& store, std::string_view peer) {
  return store.suspect.contains(std::string(peer));
}

bool remember_addr(PeerAddrStore& store, std::string_view peer, const nlohmann::ordered_json& value) {
  auto id = addr_node_id(value);
  if (id != peer) {
    emit::emit_line("PEERADDR_INVARIANT_REJECT:" + std::string(peer) + ": refused a mapping whose address.id is " +
                    debug_id(id) + " (outer key must equal address.id)");
    return false;
  }
  const bool cleared = store.suspect.erase(std::string(peer)) > 0;
  auto it = store.addrs.find(std::string(peer));
  if (it != store.addrs.end() && same_value(it->second, value)) return cleared;
  store.addrs.insert_or_assign(std::string(peer), value);
  return true;
}

bool mark_suspect(PeerAddrStore& store, std::string_view peer) {
  if (!store.addrs.contains(std::string(peer))) return false;
  return store.suspect.insert(std::string(peer)).second;
}

bool forget_addr(PeerAddrStore& store, std::string_view peer) {
  store.suspect.erase(std::string(peer));
  return store.addrs.erase(std::string(peer)) > 0;
}

std::expected<void, Error> remember_addr_at(const std::filesystem::path& path, std::string_view peer,
                                            const nlohmann::ordered_json& value) {
  return change_at(path, [&](PeerAddrStore& store) { return remember_addr(store, peer, value); });
}

std::expected<void, Error> mark_suspect_at(const std::filesystem::path& path, std::string_view peer) {
  return change_at(path, [&](PeerAddrStore& store) { return mark_suspect(store, peer); });
}

}  // namespace kiv::peeraddrs

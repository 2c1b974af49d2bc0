// The peer address book: for each peer node, the last network address record
// under which it was reached or advertised, and the peers whose remembered
// address just failed (suspect), so that dialling falls back to other ways of
// finding them; one document, identity/peer-addrs.json.
//
// An address value is the networking layer's record in its JSON form; only
// its `id` member is read here (the node it belongs to), everything else is
// carried through, an object keeping its members in the order read. Two
// values are the same when they are equal as JSON values, member order
// ignored. The book never holds a value whose `id` is not its key when the
// value came through `remember_addr`, and `usable_addr` never hands one out
// (a file or a caller writing `addrs` directly may still hold one).
//
// Loading never fails: a missing document is the empty book; an unreadable
// or unparsable one is set aside as "<name>.corrupt-<ms>" with one notice and
// reads as empty. Saving writes the pretty document and replaces the file
// atomically. `remember_addr_at` and `mark_suspect_at` hold
// `storedoc::lock_document` of the path from load to save; a caller with a
// load-change-save of its own holds it likewise. A PeerAddrStore is a
// snapshot its holder changes and saves. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::peeraddrs {

using Error = platform::Error;

struct PeerAddrStore {
  std::map<std::string, nlohmann::ordered_json> addrs;  // peer node id -> its address value
  std::set<std::string> suspect;                         // ids not to dial from the book
  bool operator==(const PeerAddrStore&) const = default;
};

// identity/peer-addrs.json in the home.
std::filesystem::path peer_addrs_path();
PeerAddrStore load_peer_addrs();
PeerAddrStore load_peer_addrs_from(const std::filesystem::path& path);
std::expected<void, Error> save_peer_addrs_to(const PeerAddrStore& store, const std::filesystem::path& path);
PeerAddrStore empty_peer_addr_store();

// The value's `id` when it is an object whose `id` is a string.
std::optional<std::string> addr_node_id(const nlohmann::ordered_json& value);
// The stored value, suspect or not.
std::optional<nlohmann::ordered_json> stored_addr(const PeerAddrStore& store, std::string_view peer);
// The stored value when the peer is not suspect and the value's id is the peer.
std::optional<nlohmann::ordered_json> usable_addr(const PeerAddrStore& store, std::string_view peer);
bool is_suspect(const PeerAddrStore& store, std::string_view peer);

// Stores `value` for `peer` and clears its suspicion; true when the book
// changed. A value whose id is absent or is not `peer` is refused with the
// notice "PEERADDR_INVARIANT_REJECT:..." and the book is left as it was.
bool remember_addr(PeerAddrStore& store, std::string_view peer, const nlohmann::ordered_json& value);
// Marks a peer that has a stored value; true when it was not marked before.
bool mark_suspect(PeerAddrStore& store, std::string_view peer);
// Drops the peer's value and suspicion; true when a value was removed.
bool forget_addr(PeerAddrStore& store, std::string_view peer);

// Load, change and save the book at `path` under its lock; the file is
// written only when the change reported one.
std::expected<void, Error> remember_addr_at(const std::filesystem::path& path, std::string_view peer,
                                            const nlohmann::ordered_json& value);
std::expected<void, Error> mark_suspect_at(const std::filesystem::path& path, std::string_view peer);

}  // namespace kiv::peeraddrs

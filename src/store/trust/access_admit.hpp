// Inbound admission: what live traffic asks before it touches an endpoint (a
// message from another node or from this one, a shell link, wake, suspend,
// digest pull, terminal view or attach, fork, file transfer). It wraps the
// decision chain (store/trust/access_chain.hpp) with the checks that need the file
// system and the clock:
//
//   1 the engine-room inbound lock (the engine room answers only replies to
//     its own outbound, and nothing at all while no controller is attached);
//   2 the reply allowance: a target that sent to the sender's node within the
//     last 15 minutes is reached without consulting the store;
//   3 the access store, loaded afresh; a store that cannot be read admits
//     local senders with a loud line and refuses everything from another
//     node until it reads again;
//   4 the chain.
//
// Refusals and degraded admissions are reported through the notice emitter,
// one line each. A store that cannot be read is also told to the node's owner
// once per episode: "<access.json>.degraded" remembers the error last told (a
// different error starts a new episode, a store that reads again ends it), so
// a stream of deliveries does not flood the owner. Beyond that file and a
// process-wide fallback for when it cannot be written, admission holds no
// state between calls. This module also keeps `recent-outbound.json`, the
// short memory of which local endpoint sent to which node, which the reply
// allowance reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/trust/engineroom.hpp"

namespace kiv::access {

inline constexpr std::uint64_t kReplyWindowMs = 900'000;  // 15 minutes
inline constexpr std::size_t kMaxOutboundRows = 512;
// The reserved id of the node's engine room.
using engineroom::kEngineRoomId;

// The local endpoint `endpoint` sent something to node `node` at `ts_ms`.
struct OutboundRow {
  std::string endpoint;
  std::string node;
  std::uint64_t ts_ms = 0;
  bool operator==(const OutboundRow&) const = default;
};

struct RecentOutbound {
  std::vector<OutboundRow> rows;
  bool operator==(const RecentOutbound&) const = default;
};

// The value and order are fixed; callers compare with them.
enum class AdmissionVerdict : std::uint8_t {
  AdmittedLocal = 0,         // a sender on this node with no rule against it
  AdmittedReply = 1,         // the target sent to the sender's node within the window
  AdmittedByRule = 2,        // an allow rule naming the sender's endpoint or node
  AdmittedBySubnetRule = 3,  // an allow rule naming one of the sender's subnets
  AdmittedByPosture = 4,     // an open posture or the open-by-default end of the chain
  Refused = 5,               // a refusal line has been written
};

bool is_refused(AdmissionVerdict verdict);

// Everything admission reads besides the access store, bound to one node.
struct NodeContext {
  std::filesystem::path access_path;
  std::filesystem::path recent_outbound_path;
  // This node's id when its key exists; never creates one.
  std::function<std::optional<std::string>()> own_node_id;
  // True unless the engine room is provisioned and a controller is at its controls.
  std::function<bool()> engine_room_offline;
  // The perch directory of an endpoint id; none when the id cannot name one.
  std::function<std::optional<std::filesystem::path>(std::string_view id)> perch_dir;
  // The subnets of this node in which `node` is a live roster member, in stored order.
  std::function<std::vector<std::string>(std::string_view node)> live_subnets_of;
  // Tells the node's owner the line that a delivery met under a store that
  // cannot be read; called once per episode. Empty: the owner is not told.
  std::function<void(std::string_view line)> tell_owner;
};

// The owner of this process's home hears `line`: it is appended to the
// daemon's log (logs/daemon.stderr.log, unless that is this process's own
// standard error already) and posted as a node notification in every subnet
// of the node. Failures to post are reported with one notice each.
void tell_node_owner(std::string_view line);

// The context of this process's home.
NodeContext node_context();

// Admission of a sender (node id, optional endpoint id, declared origin text)
// to `target` over `surface`. `reply` is the caller's `sent_to_recently` for
// the target and the sender's node.
AdmissionVerdict admit_inbound_in(const NodeContext& node, std::string_view target, std::string_view sender_node,
                                  std::string_view surface, bool reply,
                                  std::optional<std::string_view> sender_endpoint,
                                  std::optional<std::string_view> origin);
AdmissionVerdict admit_inbound(std::string_view target, std::string_view sender_node, std::string_view surface,
                               bool reply, std::optional<std::string_view> sender_endpoint,
                               std::optional<std::string_view> origin);
// No sender endpoint and no origin (which counts as agent). The peer services
// of SHELL_LINK, WAKE, SUSPEND, DIGEST, RC_VIEW, RC_ATTACH, FORK and XFER call
// it with `reply` false.
AdmissionVerdict admit_inbound_plain(std::string_view target, std::string_view sender_node,
                                     std::string_view surface, bool reply);

// Admission of a delivery from a sender on this node (the send verb, the
// loopback listener's spooling path and notification delivery call it with
// "MSG"). A target that itself sent to this node within the window is
// admitted as a reply; an admitted delivery that names its sender records
// (sender, this node) in the recent-outbound document.
AdmissionVerdict admit_and_note_outbound_in(const NodeContext& node, std::string_view target,
                                            std::string_view surface,
                                            std::optional<std::string_view> sender_endpoint);
AdmissionVerdict admit_and_note_outbound(std::string_view target, std::string_view surface,
                                         std::optional<std::string_view> sender_endpoint);

// Recent outbound, in memory: a row for the pair no older than the window.
bool recent_outbound_matches(const RecentOutbound& doc, std::string_view endpoint, std::string_view node,
                             std::uint64_t now, std::uint64_t window);
// Prunes rows older than the window, refreshes or appends the pair, keeps the 512 newest.
void note_outbound_row(RecentOutbound& doc, std::string_view endpoint, std::string_view node, std::uint64_t now,
                       std::uint64_t window);

// The document: missing, unreadable or unparsable reads as empty (an
// unreadable file is first moved aside with one notice). Saving writes
// compact JSON atomically.
RecentOutbound load_recent_outbound_from(const std::filesystem::path& path);
RecentOutbound load_recent_outbound();
std::expected<void, std::string> save_recent_outbound_to(const RecentOutbound& doc, const std::filesystem::path& path);
std::expected<void, std::string> save_recent_outbound(const RecentOutbound& doc);

bool sent_to_recently_at(const std::filesystem::path& path, std::string_view endpoint, std::string_view node,
                         std::uint64_t now);
bool sent_to_recently(std::string_view endpoint, std::string_view node, std::uint64_t now);
// Records the pair under the document's lock; every failure is ignored.
void note_recent_outbound_at(const std::filesystem::path& path, std::string_view endpoint, std::string_view node,
                             std::uint64_t now);
void note_recent_outbound(std::string_view endpoint, std::string_view node, std::uint64_t now);

// This node's id (64 lower-case hexadecimal digits) when the node key file
// exists and reads; never creates a key.
std::optional<std::string> existing_node_id();
// The system clock as milliseconds since the Unix epoch.
std::uint64_t now_ms();

}  // namespace kiv::access

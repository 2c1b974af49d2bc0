// The engine-room briefing: the first message the engine room's agent reads
// when its session comes up, and what of it the command line uses
// on its own (the node label book, ruleset rows and the ruleset table).
//
// The briefing states what the seat answers for, the node's access posture,
// the posture declarations of subnets seen but not adopted, and the whole
// access ruleset. Gathering reads the access and subnet stores; the roster's
// members and the engine room's home subnet are handed in by the caller,
// which loads those stores itself. Gathering never fails (an unreadable
// store briefs as empty), rendering cannot fail; the only failure is the
// spool's when the briefing is enqueued. Plain synchronous code; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "store/delivery/spool.hpp"
#include "store/node/subnet.hpp"
#include "store/trust/access.hpp"

namespace kiv::briefing {

// The sender id of the briefing message.
inline constexpr std::string_view kBriefingSender = "kiv-engine-room";

// Node identity (lower-cased) to display label.
using NodeLabelBook = std::map<std::string, std::string>;

// One roster row as the label book needs it: the member's node identity and
// its label.
struct RosterMember {
  std::string pubkey_hex;
  std::string label;
};

// One access rule ready for display; the JSON keys are the field names, in
// this order, the optional ones left out when absent.
struct RulesetRow {
  std::string scope;  // "node" or the endpoint id
  std::string tier;   // "node-rule" or "endpoint-rule"
  std::string subject;
  std::optional<std::string> subject_label;
  std::string surface;  // "every" or the codes joined by ","
  std::string decision;
  std::optional<std::string> origin;  // "user" or "agent"; none for any origin
  std::string provenance;
  std::string remove;
  bool operator==(const RulesetRow&) const = default;
};

using KeepRule = std::function<bool(std::string_view scope, const access::AccessRule& rule)>;
using NodeLabeler = std::function<std::optional<std::string>(std::string_view node)>;

struct SubnetMode {
  std::string subnet;
  access::Mode mode = access::Mode::Open;
  bool operator==(const SubnetMode&) const = default;
};

struct EngineRoomBriefing {
  std::string anchor_subnet;         // empty without an engine room
  std::vector<SubnetMode> captured;  // sorted by subnet name
  std::vector<SubnetMode> pending;   // sorted by subnet name
  std::vector<RulesetRow> rules;
  std::optional<std::string> bringup_subnet;
  bool controller_offline = false;
  std::optional<access::Mode> node_mode;
};

// The book of `members` (the last row of an identity wins) with this node
// labelled by `self_name` when both `self_identity` and `self_name` are given.
NodeLabelBook node_label_book_from(std::span<const RosterMember> members,
                                   const std::optional<std::string>& self_identity,
                                   const std::optional<std::string>& self_name);
// The book of the node's roster (read leniently) with this node's identity
// (from its key, when the key file exists) labelled by the machine name.
NodeLabelBook node_label_book();
// The label of `node` (looked up lower-cased), or none.
std::optional<std::string> node_label(const NodeLabelBook& book, std::string_view node);

// "endpoint:<id>", "node:<identity>" or "subnet:<name>".
std::string subject_text(const access::Subject& subject);
RulesetRow row_for_rule(std::string_view scope, std::string_view tier, const access::AccessRule& rule,
                        const NodeLabeler& labeler);
// Field by field in declaration order; an absent optional sorts first.
bool ruleset_row_order(const RulesetRow& a, const RulesetRow& b);
// Node-tier rows, then each endpoint's, then sorted stably by the row order.
std::vector<RulesetRow> ruleset_rows(const access::AccessStore& store, const KeepRule& keep,
                                     const NodeLabeler& labeler);
// The row's JSON object, compact.
std::string serialize_ruleset_row(const RulesetRow& row);

// The briefing of the given stores; `engine_room_home` is the engine room's
// home subnet, none when the node has no engine room.
EngineRoomBriefing gather_briefing_from(const access::AccessStore& access_store,
                                        const subnet::SubnetStore& subnets,
                                        const std::optional<std::string>& engine_room_home,
                                        const NodeLabelBook& labels, bool controller_offline,
                                        std::optional<std::string> bringup_subnet);
// The same over the node's access, subnet, engine-room and roster stores
// (read leniently). Never fails.
EngineRoomBriefing gather_briefing(bool controller_offline, std::optional<std::string> bringup_subnet);

// "open", "closed", or the not-set wording for none.
std::string_view mode_word(const std::optional<access::Mode>& mode);
// "empowered for <subnet> via admin bring-up — ...".
std::string bringup_line(std::string_view subnet);
std::string render_briefing(const EngineRoomBriefing& briefing);
std::string render_ruleset_table(std::span<const RulesetRow> rows);
// Renders the briefing and spools it into the engine room at `perch_dir`.
std::expected<void, spool::Error> render_seat_briefing(const std::filesystem::path& perch_dir,
                                                       const EngineRoomBriefing& briefing);

}  // namespace kiv::briefing

template <>
struct kiv::rec::Record<kiv::briefing::RulesetRow> {
  using T = kiv::briefing::RulesetRow;
  static constexpr std::string_view name = "RulesetRow";
  static constexpr auto fields =
      std::tuple{rec::field("scope", &T::scope),           rec::field("tier", &T::tier),
                 rec::field("subject", &T::subject),       rec::field("subject_label", &T::subject_label),
                 rec::field("surface", &T::surface),       rec::field("decision", &T::decision),
                 rec::field("origin", &T::origin),         rec::field("provenance", &T::provenance),
                 rec::field("remove", &T::remove)};
};

// The node's notification database: `notifs.db` in the home's identity
// directory, one table `notifs`, rows never deleted.
//
// A notification is a short text for the users and agents of a subnet. It is
// posted undismissed, surfaced to viewers (each viewer joins its seen set
// once; `last_surfaced_ms` only rises) and dismissed for good. Posting with a
// coalesce key "<owner>:<key>" dismisses the earlier undismissed rows of the
// same scope, subnet, kind and key, so at most one of them stays. Ids are
// "<origin>:<n>", n being the node's epoch counter after one increment, so
// an id is never reused on its node. Rows from other nodes are merged with
// `apply_row_state`, which only ors the dismissal, unites seen sets and takes
// the larger surfacing time: merges commute and repeat harmlessly.
//
// Operations take an open connection (from `open_notifs` or
// `migrate_notifs`), used by one thread at a time. The read-then-write
// operations (posting, `mark_seen`, `apply_row_state`) take the write lock
// with "BEGIN IMMEDIATE" before reading; the rest are single statements.
// Failures are database errors; the directory and epoch failures and the
// coalesce-key refusal travel in the same error type with their own text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/db.hpp"
#include "store/node/epoch.hpp"

namespace kiv::notif {

using Error = db::Error;

inline constexpr std::string_view kCoalesceKeyRefusal =
    "coalesce key must be namespaced as <owner>:<key> (both sides non-empty)";

// `subnet` travels on the notification feed; `node` stays on this node.
enum class NotifScope { Subnet, Node };

struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::optional<std::string> to_id;  // the addressee
  std::string body;
  std::uint64_t created_ms = 0;
  bool dismissed = false;
  std::vector<std::string> seen;  // the viewers, ascending byte order, no repeats
  std::uint64_t last_surfaced_ms = 0;  // 0: never surfaced
  NotifScope scope = NotifScope::Subnet;
  std::optional<std::string> coalesce_key;
  std::optional<std::uint64_t> expires_ms;
  bool operator==(const NotifRow&) const = default;
};

enum class NotifApplyOutcome { Inserted, Updated, Unchanged };

// `notifs.db` of the current home, opened and migrated.
std::expected<db::Connection, Error> open_notifs();
// The database at `path` (its directory created when missing), opened and
// migrated: the table is created and the four later columns added; adding a
// column that exists fails harmlessly on every open.
std::expected<db::Connection, Error> migrate_notifs(const std::filesystem::path& path);

// Posts a notification without an addressee: checks the coalesce key, then
// advances `epoch` (a post that fails afterwards still uses up its number),
// then dismisses the rows it coalesces and inserts the new row in one
// transaction. Returns the inserted row.
std::expected<NotifRow, Error> post_notif(sqlite3* conn, std::string_view origin, epoch::EpochCounter& epoch,
                                          std::string_view subnet, std::string_view kind, std::string_view from_id,
                                          std::string_view body, NotifScope scope,
                                          std::optional<std::string_view> coalesce_key,
                                          std::optional<std::uint64_t> expires_ms);
// The same with an addressee.
std::expected<NotifRow, Error> post_notif_full(sqlite3* conn, std::string_view origin, epoch::EpochCounter& epoch,
                                               std::string_view subnet, std::string_view kind,
                                               std::string_view from_id, std::optional<std::string_view> to_id,
                                               std::string_view body, NotifScope scope,
                                               std::optional<std::string_view> coalesce_key,
                                               std::optional<std::uint64_t> expires_ms);

// A subnet's undismissed rows (expired ones included until `expire_due` ran),
// oldest first, equal times in the text order of their ids.
std::expected<std::vector<NotifRow>, Error> list_undismissed(sqlite3* conn, std::string_view subnet);
// All of a subnet's rows, in the same order.
std::expected<std::vector<NotifRow>, Error> list_for_subnet(sqlite3* conn, std::string_view subnet);
std::expected<std::optional<NotifRow>, Error> get_notif(sqlite3* conn, std::string_view notif_id);

// True when this call dismissed the row.
std::expected<bool, Error> dismiss_notif(sqlite3* conn, std::string_view notif_id);
// Dismisses a subnet's undismissed rows with the key, any scope and kind.
std::expected<std::int64_t, Error> dismiss_coalesced(sqlite3* conn, std::string_view subnet,
                                                     std::string_view coalesce_key);
// Dismisses every undismissed "consent" or "rollback" row from "kiv-update".
std::expected<std::int64_t, Error> dismiss_update_prompts(sqlite3* conn);
// Dismisses a subnet's undismissed rows whose `expires_ms` <= now_ms.
std::expected<std::int64_t, Error> expire_due(sqlite3* conn, std::string_view subnet, std::int64_t now_ms);
// Raises `last_surfaced_ms` to now_ms; false when it was not lower.
std::expected<bool, Error> mark_surfaced(sqlite3* conn, std::string_view notif_id, std::int64_t now_ms);
// Adds `viewer` to the seen set; false when it was there or the row is missing.
std::expected<bool, Error> mark_seen(sqlite3* conn, std::string_view notif_id, std::string_view viewer);
// Merges a row received from another node.
std::expected<NotifApplyOutcome, Error> apply_row_state(sqlite3* conn, const NotifRow& incoming);

// Whether a spooled notification is still worth showing: the row exists, is
// not dismissed and has no `expires_ms` at or before `drain_ms`. No database
// (null), a failed lookup or no row all answer false.
bool notif_row_live(sqlite3* conn, std::string_view notif_id, std::uint64_t drain_ms);

}  // namespace kiv::notif

template <>
struct kiv::rec::Enum<kiv::notif::NotifScope> {
  static constexpr std::array words = {std::pair{kiv::notif::NotifScope::Subnet, std::string_view{"subnet"}},
                                       std::pair{kiv::notif::NotifScope::Node, std::string_view{"node"}}};
};

template <>
struct kiv::rec::Record<kiv::notif::NotifRow> {
  using R = kiv::notif::NotifRow;
  static constexpr std::string_view name = "NotifRow";
  static constexpr auto fields = std::tuple{rec::field("notif_id", &R::notif_id),
                                            rec::field("subnet", &R::subnet),
                                            rec::field("kind", &R::kind),
                                            rec::field("from_id", &R::from_id),
                                            rec::field("to_id", &R::to_id),
                                            rec::field("body", &R::body),
                                            rec::field("created_ms", &R::created_ms),
                                            rec::field("dismissed", &R::dismissed),
                                            rec::field("seen", &R::seen),
                                            rec::field("last_surfaced_ms", &R::last_surfaced_ms),
                                            rec::field("scope", &R::scope).or_default().skip_if_default(),
                                            rec::field("coalesce_key", &R::coalesce_key),
                                            rec::field("expires_ms", &R::expires_ms)};
};

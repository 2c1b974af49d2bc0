// The message spool: each endpoint's `spool.db` in its perch directory.
//
// The spool keeps the messages that were not handed to an endpoint at once.
// A message is pending until a take hands it out; taking marks it delivered
// (with the taker's claim when one is given) inside "BEGIN IMMEDIATE", so a
// message is taken at most once whatever processes take concurrently, and
// messages are taken in arrival order (ascending id; ids are never reused).
// A released message is pending again under its old id. Delivered rows stay
// as the record of who took them; only the expiry purge removes them.
//
// A taker that writes out what it takes (the ready listener) holds its rows
// in flight instead (`hold_ready_rows`): taken, so no other take sees them,
// but delivered for good only when it confirms them after writing them out
// (`confirm_held`). Every take first gives back (pending again, claim
// cleared) the rows held by a process that is gone: its pid names no live
// process, or one with another creation time than the take recorded. So a
// taker killed between its take and its output loses nothing; the rows come
// again, possibly a second time after a partial output. A holder whose state
// cannot be read counts as alive. Until a take gives them back, held rows
// count as taken everywhere but in the audit.
//
// The table `wan_seen` remembers the op ids of cross-node operations already
// spooled, so one op id is spooled at most once.
//
// Every operation takes the endpoint's perch directory, opens its own
// connection (creating the directory, the file and the tables, and bringing
// an older file up to date), does its work and closes it; nothing is cached,
// so the CLI, hook verbs, the daemon and the brain share the file safely.
// A failure is the database error of the failing step (an I/O failure of the
// directory travels in the same error). Operations that need the current
// Unix time treat a clock before 1970 as a fatal fault (they throw).
//
// The audit row has a JSON declaration (keys always present, absent values
// null) for the `spool-audit --json` view.
//
// After every successful enqueue the empty marker `.has-messages` is created
// (or truncated) beside the database as a hint for outside listeners; a marker
// that cannot be written is reported once per perch directory per process and
// never fails the enqueue.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/db.hpp"

namespace kiv::spool {

using Error = db::Error;

inline constexpr std::string_view kSpoolFile = "spool.db";
inline constexpr std::string_view kMarkerFile = ".has-messages";

// The delivery windows of a spooled message.
inline constexpr std::string_view kWindowDefault = "default";
inline constexpr std::string_view kWindowIdleOnly = "idle_only";
inline constexpr std::string_view kWindowActiveOnly = "active_only";
// The only channel this system writes.
inline constexpr std::string_view kChannelAny = "any";

// The delivery leg that takes messages; its word is written to `taken_leg`.
enum class SpoolLeg { RelayBacklog, HookPoll, IdleInject, NativeInject, Psyche };

// "relay-backlog", "hook-poll", "idle-inject", "native-inject", "psyche".
std::string_view leg_name(SpoolLeg leg);

// Who takes: stamped on every row of one take.
struct SpoolClaim {
  SpoolLeg leg = SpoolLeg::RelayBacklog;
  std::optional<std::string> sid;
  std::optional<std::uint32_t> pid;
  std::int64_t at_ms = 0;  // Unix milliseconds; 0 when the clock reads before 1970

  // A claim stamped with the current time.
  static SpoolClaim make(SpoolLeg leg, std::optional<std::string> sid, std::optional<std::uint32_t> pid);
};

// A taken message, as most takers want it.
struct Message {
  std::string from;
  std::string body;
  bool operator==(const Message&) const = default;
};

// A taken message with its id, for takers that may release it again.
struct MessageRow {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  bool operator==(const MessageRow&) const = default;
};

// A pending message as the peek shows it.
struct TimedRow {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds
  bool operator==(const TimedRow&) const = default;
};

// One row of the audit listing; its JSON form has these keys in this order,
// every key always present, absent values null. A row held in flight by a
// taker that is gone reads as not delivered (the next take gets it), with the
// claim of the taker that dropped it.
struct SpoolAuditRow {
  std::int64_t id = 0;
  std::string from;
  bool delivered = false;
  std::optional<std::string> taken_leg;
  std::optional<std::string> taken_sid;
  std::optional<std::uint32_t> taken_pid;
  std::optional<std::int64_t> taken_at_ms;
  bool operator==(const SpoolAuditRow&) const = default;
};

// An open connection on a migrated `spool.db` in `perch_dir` (created with its
// parents when missing).
std::expected<db::Connection, Error> open_spool(const std::filesystem::path& perch_dir);

// Spools one message with window "default"; touches the marker on success.
std::expected<void, Error> enqueue(const std::filesystem::path& perch_dir, std::string_view from,
                                   std::string_view body);
// Spools one message with the caller's window, channel and ephemeral mark; a
// window of exactly "active_only" makes the row deferred.
std::expected<void, Error> enqueue_with(const std::filesystem::path& perch_dir, std::string_view from,
                                        std::string_view body, std::string_view window,
                                        std::string_view channel, bool ephemeral);
// Spools one message with window "active_only" (deferred).
std::expected<void, Error> enqueue_active_only(const std::filesystem::path& perch_dir, std::string_view from,
                                               std::string_view body);
// Spools a remote operation once: false (nothing spooled, marker untouched)
// when `op_id` was already recorded.
std::expected<bool, Error> enqueue_wan_once(const std::filesystem::path& perch_dir, std::string_view from,
                                            std::string_view body, std::string_view op_id);

// Whether `op_id` is recorded.
std::expected<bool, Error> wan_seen_count(const std::filesystem::path& perch_dir, std::string_view op_id);
// Records `op_id`; true when this call recorded it.
std::expected<bool, Error> wan_seen_insert(const std::filesystem::path& perch_dir, std::string_view op_id);

// Takes every pending, not deferred message (the ready drains).
std::expected<std::vector<Message>, Error> pending_ready(const std::filesystem::path& perch_dir,
                                                         const std::optional<SpoolClaim>& claim);
// The same take, with the ids kept so that the caller can release them.
std::expected<std::vector<MessageRow>, Error> pending_ready_rows(const std::filesystem::path& perch_dir,
                                                                 const std::optional<SpoolClaim>& claim);
// Takes like `pending_ready_rows` but holds the rows in flight for the
// claim's process (its pid and, read now, its creation time) until
// `confirm_held`; a later take gives them back once that process is gone.
// A claim without a pid takes for good, like `pending_ready_rows`.
std::expected<std::vector<MessageRow>, Error> hold_ready_rows(const std::filesystem::path& perch_dir,
                                                              const SpoolClaim& claim);
// Delivers for good the listed rows that process `pid` (as it is now: the same
// creation time) holds in flight, in one transaction; rows it does not hold
// are left alone. An empty list touches nothing.
std::expected<void, Error> confirm_held(const std::filesystem::path& perch_dir, std::uint32_t pid,
                                        std::span<const std::int64_t> ids);
// Takes the pending messages the window allows: window "default" only, and
// "active_only" too when `active` (the taking session is active).
std::expected<std::vector<Message>, Error> pending_for_window(const std::filesystem::path& perch_dir, bool active,
                                                              const std::optional<SpoolClaim>& claim);
// Takes the oldest pending message of any window, or none.
std::expected<std::optional<Message>, Error> first_pending(const std::filesystem::path& perch_dir,
                                                           const std::optional<SpoolClaim>& claim);
// The pending messages, oldest first, without taking them.
std::expected<std::vector<TimedRow>, Error> pending_with_times(const std::filesystem::path& perch_dir);

// Replaces the body of a pending message; true when exactly one row changed.
std::expected<bool, Error> rewrite_body(const std::filesystem::path& perch_dir, std::int64_t id,
                                        std::string_view body);
// Marks the messages delivered (claim columns untouched), in one transaction.
// An empty list touches nothing.
std::expected<void, Error> mark_delivered(const std::filesystem::path& perch_dir, std::span<const std::int64_t> ids);
// Makes the messages pending again and clears their claims (held in flight
// or not), in one transaction; whoever holds the claim. An empty list
// touches nothing.
std::expected<void, Error> release_claim(const std::filesystem::path& perch_dir, std::span<const std::int64_t> ids);

// Deletes the pending messages of one sender; the number deleted.
std::expected<std::int64_t, Error> drop_pending_from(const std::filesystem::path& perch_dir, std::string_view from);
// Deletes the pending, not deferred, ephemeral messages; the number deleted.
std::expected<std::int64_t, Error> purge_ephemeral(const std::filesystem::path& perch_dir);

// The number of pending, unexpired messages.
std::expected<std::int64_t, Error> count_pending_live(const std::filesystem::path& perch_dir);
// The number of pending, unexpired, not deferred messages.
std::expected<std::int64_t, Error> count_pending_ready_live(const std::filesystem::path& perch_dir);

// Every row, pending and delivered, in id order; nothing is purged first.
std::expected<std::vector<SpoolAuditRow>, Error> audit_rows(const std::filesystem::path& perch_dir);

// Creates or truncates the marker; reports a failure once per directory per
// process and never fails.
void touch_has_messages(const std::filesystem::path& perch_dir);

}  // namespace kiv::spool

template <>
struct kiv::rec::Record<kiv::spool::SpoolAuditRow> {
  using R = kiv::spool::SpoolAuditRow;
  static constexpr std::string_view name = "SpoolAuditRow";
  static constexpr auto fields = std::tuple{
      rec::field("id", &R::id),
      rec::field("from", &R::from),
      rec::field("delivered", &R::delivered),
      rec::field("taken_leg", &R::taken_leg).null_when_none(),
      rec::field("taken_sid", &R::taken_sid).null_when_none(),
      rec::field("taken_pid", &R::taken_pid).null_when_none(),
      rec::field("taken_at_ms", &R::taken_at_ms).null_when_none()};
};

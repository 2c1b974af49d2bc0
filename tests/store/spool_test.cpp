#include "store/delivery/spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_child.hpp"
#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::spool {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs one statement on the spool file through a connection of the test's
// own, so the tests can see and shape rows the API does not expose.
void sql(const fs::path& dir, const std::string& text) {
  auto conn = db::open(dir / kSpoolFile);
  ASSERT_TRUE(conn) << conn.error().text();
  auto r = db::exec(conn->get(), text.c_str());
  ASSERT_TRUE(r) << r.error().text() << " in " << text;
}

std::int64_t sql_int(const fs::path& dir, const std::string& text) {
  auto conn = db::open(dir / kSpoolFile);
  EXPECT_TRUE(conn);
  auto st = db::Statement::prepare(conn->get(), text);
  EXPECT_TRUE(st) << st.error().text();
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_int64(0);
}

std::vector<std::string> columns(const fs::path& dir, const std::string& table) {
  auto conn = db::open(dir / kSpoolFile);
  EXPECT_TRUE(conn);
  auto st = db::Statement::prepare(conn->get(), "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, std::string_view(table)));
  std::vector<std::string> names;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    names.push_back(st->column_text(0));
  }
  return names;
}

std::vector<std::string> bodies(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.body);
  return out;
}

SpoolClaim claim_of(SpoolLeg leg) { return SpoolClaim::make(leg, std::string("sess-1"), 4242u); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(SpoolOpen, CreatesDirectoryAndBothTablesWithEveryColumn) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "verodi" / "a" / "nested" / "a-w1";
  ASSERT_TRUE(open_spool(dir));
  EXPECT_TRUE(fs::exists(dir / "spool.db"));
  const std::vector<std::string> want = {"id",        "from_id",   "body",      "created_at",  "ttl_seconds",
                                         "delivered", "deferred",  "window",    "channel",     "ephemeral",
                                         "taken_leg", "taken_sid", "taken_pid", "taken_at_ms", "in_flight",
                                         "taken_created"};
  EXPECT_EQ(columns(dir, "messages"), want);
  EXPECT_EQ(columns(dir, "wan_seen"), (std::vector<std::string>{"op_id", "at_ms"}));
  // Opening again finds the layout whole and still works.
  EXPECT_TRUE(open_spool(dir));
}

TEST(SpoolOpen, OlderFileGainsTheMissingColumnsAndKeepsItsRows) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  sql(dir,
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
      "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
  sql(dir, "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 1)");
  auto peek = pending_with_times(dir);
  ASSERT_TRUE(peek) << peek.error().text();
  ASSERT_EQ(peek->size(), 1u);
  EXPECT_EQ((*peek)[0], (TimedRow{1, "old", "kept", 1}));
  EXPECT_EQ(sql_int(dir, "SELECT COUNT(*) FROM messages WHERE deferred = 0 AND \"window\" = 'default' AND "
                         "channel = 'any' AND ephemeral = 0 AND taken_leg IS NULL AND taken_pid IS NULL AND "
                         "in_flight = 0 AND taken_created IS NULL"),
            1);
  EXPECT_EQ(columns(dir, "messages").size(), 16u);
}

TEST(SpoolOpen, TheLayoutIsRecordedOnceWholeAndALaterOneIsLeftAsItIs) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(open_spool(dir));
  const std::int64_t current = sql_int(dir, "PRAGMA user_version");
  EXPECT_EQ(current, 12);
  // A file that says it is whole is trusted: the migrations are not run again.
  sql(dir, "ALTER TABLE messages DROP COLUMN taken_created");
  ASSERT_TRUE(open_spool(dir));
  EXPECT_EQ(columns(dir, "messages").size(), 15u);
  // A later kiv's file keeps its number, so that it never migrates twice.
  sql(dir, "PRAGMA user_version = 99");
  ASSERT_TRUE(enqueue(dir, "a", "b"));
  EXPECT_EQ(sql_int(dir, "PRAGMA user_version"), 99);
}

TEST(SpoolOpen, EveryCommitIsSyncedToDiskWhateverTheLibraryDefault) {
  TempDir tmp;
  auto conn = open_spool(tmp.path());
  ASSERT_TRUE(conn);
  // 2 is FULL: a message reported queued survives a power loss.
  EXPECT_EQ(kiv::db::query_int(conn->get(), "PRAGMA synchronous", {}).value_or(-1), 2);
}

TEST(SpoolOpen, RowTakenBeforeHoldingExistedStaysDelivered) {
  // A file from before rows were held in flight: its taken rows were final
  // and stay so, whoever took them.
  TempDir tmp;
  const fs::path dir = tmp.path();
  sql(dir,
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
      "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
      "deferred INTEGER NOT NULL DEFAULT 0, \"window\" TEXT NOT NULL DEFAULT 'default', channel TEXT NOT NULL "
      "DEFAULT 'any', ephemeral INTEGER NOT NULL DEFAULT 0, taken_leg TEXT, taken_sid TEXT, taken_pid INTEGER, "
      "taken_at_ms INTEGER)");
  test::Child gone({"/bin/true"}, {});
  const auto dead_pid = gone.pid();
  gone.reap();
  sql(dir, "INSERT INTO messages (from_id, body, created_at, delivered, taken_leg, taken_pid, taken_at_ms) VALUES "
           "('old', 'taken', 1, 1, 'relay-backlog', " + std::to_string(dead_pid) + ", 5)");
  ASSERT_TRUE(enqueue(dir, "new", "pending"));
  EXPECT_EQ(bodies(pending_ready(dir, claim_of(SpoolLeg::HookPoll)).value()), (std::vector<std::string>{"pending"}));
  EXPECT_TRUE(audit_rows(dir).value()[0].delivered);
}

TEST(SpoolOpen, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  test::write_file(tmp.path() / "file", "x");
  auto r = enqueue(tmp.path() / "file" / "perch", "a", "b");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("create"), std::string::npos) << r.error().text();
}

TEST(SpoolOpen, CorruptFileIsReportedNotSwallowed) {
  TempDir tmp;
  test::write_file(tmp.path() / "spool.db", std::string(4096, 'x'));
  auto e = enqueue(tmp.path(), "a", "b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().primary(), SQLITE_NOTADB) << e.error().text();
  EXPECT_FALSE(pending_ready(tmp.path(), std::nullopt));
  EXPECT_FALSE(audit_rows(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));
}

TEST(SpoolTake, EnqueueThenDrainInArrivalOrderOnce) {
  TempDir tmp;
  for (const char* b : {"one", "two", "three"}) ASSERT_TRUE(enqueue(tmp.path(), "alice", b));
  EXPECT_TRUE(fs::exists(tmp.path() / ".has-messages"));
  auto first = pending_ready(tmp.path(), claim_of(SpoolLeg::RelayBacklog));
  ASSERT_TRUE(first);
  EXPECT_EQ(bodies(*first), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*first)[0].from, "alice");
  auto again = pending_ready(tmp.path(), claim_of(SpoolLeg::RelayBacklog));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Delivered rows stay as the record of who took them.
  auto audit = audit_rows(tmp.path());
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 3u);
  for (const SpoolAuditRow& r : *audit) {
    EXPECT_TRUE(r.delivered);
    EXPECT_EQ(r.taken_leg, "relay-backlog");
    EXPECT_EQ(r.taken_sid, "sess-1");
    EXPECT_EQ(r.taken_pid, 4242u);
    EXPECT_EQ(r.taken_at_ms, (*audit)[0].taken_at_ms);  // one claim per take
  }
}

TEST(SpoolTake, LegWordsAreWrittenAsNamed) {
  const std::pair<SpoolLeg, std::string_view> legs[] = {{SpoolLeg::RelayBacklog, "relay-backlog"},
                                                        {SpoolLeg::HookPoll, "hook-poll"},
                                                        {SpoolLeg::IdleInject, "idle-inject"},
                                                        {SpoolLeg::NativeInject, "native-inject"},
                                                        {SpoolLeg::Psyche, "psyche"}};
  TempDir tmp;
  for (const auto& [leg, word] : legs) {
    EXPECT_EQ(leg_name(leg), word);
    ASSERT_TRUE(enqueue(tmp.path(), "a", "b"));
    ASSERT_TRUE(pending_ready_rows(tmp.path(), SpoolClaim::make(leg, std::nullopt, std::nullopt)));
    auto audit = audit_rows(tmp.path());
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->back().taken_leg, word);
    EXPECT_EQ(audit->back().taken_sid, std::nullopt);
    EXPECT_EQ(audit->back().taken_pid, std::nullopt);
  }
}

// Which pending rows each take sees, by window word.
struct WindowCase {
  const char* name;
  std::function<std::vector<std::string>(const fs::path&)> take;
  std::vector<std::string> seen;  // bodies named after their window
};

std::vector<std::string> taken(std::expected<std::vector<Message>, Error> r) {
  EXPECT_TRUE(r);
  return r ? bodies(*r) : std::vector<std::string>{};
}

class SpoolWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SpoolWindows, EachTakeSeesItsWindows) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "default"));
  ASSERT_TRUE(enqueue_with(tmp.path(), "s", "idle_only", kWindowIdleOnly, kChannelAny, false));
  ASSERT_TRUE(enqueue_active_only(tmp.path(), "s", "active_only"));
  EXPECT_EQ(GetParam().take(tmp.path()), GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    ByTake, SpoolWindows,
    ::testing::Values(
        WindowCase{"ready",
                   [](const fs::path& d) { return taken(pending_ready(d, claim_of(SpoolLeg::HookPoll))); },
                   {"default", "idle_only"}},
        WindowCase{"ready_rows",
                   [](const fs::path& d) {
                     std::vector<std::string> out;
                     auto rows = pending_ready_rows(d, claim_of(SpoolLeg::HookPoll));
                     for (auto& r : *rows) out.push_back(r.body);
                     return out;
                   },
                   {"default", "idle_only"}},
        WindowCase{"window_resting",
                   [](const fs::path& d) { return taken(pending_for_window(d, false, claim_of(SpoolLeg::HookPoll))); },
                   {"default"}},
        WindowCase{"window_active",
                   [](const fs::path& d) { return taken(pending_for_window(d, true, claim_of(SpoolLeg::HookPoll))); },
                   {"default", "active_only"}},
        WindowCase{"first",
                   [](const fs::path& d) {
                     std::vector<std::string> out;
                     while (auto m = first_pending(d, std::nullopt).value()) out.push_back(m->body);
                     return out;
                   },
                   {"default", "idle_only", "active_only"}},
        WindowCase{"peek",
                   [](const fs::path& d) {
                     std::vector<std::string> out;
                     auto rows = pending_with_times(d);
                     for (auto& r : *rows) out.push_back(r.body);
                     return out;
                   },
                   {"default", "idle_only", "active_only"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpoolTake, ActiveOnlyIsDeferredAndLeftOutOfTheReadyCount) {
  TempDir tmp;
  ASSERT_TRUE(enqueue_active_only(tmp.path(), "s", "later"));
  ASSERT_TRUE(enqueue_with(tmp.path(), "s", "idle", kWindowIdleOnly, kChannelAny, false));
  EXPECT_EQ(sql_int(tmp.path(), "SELECT deferred FROM messages WHERE body = 'later'"), 1);
  EXPECT_EQ(sql_int(tmp.path(), "SELECT deferred FROM messages WHERE body = 'idle'"), 0);
  EXPECT_EQ(count_pending_live(tmp.path()).value(), 2);
  EXPECT_EQ(count_pending_ready_live(tmp.path()).value(), 1);
}

TEST(SpoolTake, EmptyListWhenNothingMatchesWhileOthersArePending) {
  TempDir tmp;
  ASSERT_TRUE(enqueue_active_only(tmp.path(), "s", "deferred"));
  auto r = pending_ready(tmp.path(), claim_of(SpoolLeg::RelayBacklog));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(count_pending_live(tmp.path()).value(), 1);
}

TEST(SpoolTake, EnqueueThatMeetsALockPastTheBusyTimeoutIsReported) {
  TempDir tmp;
  ASSERT_TRUE(open_spool(tmp.path()));
  ::setenv("KIV_REGISTRY_BUSY_TIMEOUT_MS", "50", 1);
  auto holder = db::open(tmp.path() / kSpoolFile);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(db::exec(holder->get(), "BEGIN IMMEDIATE"));
  auto busy = enqueue(tmp.path(), "s", "b");
  ASSERT_TRUE(db::exec(holder->get(), "COMMIT"));
  ::unsetenv("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().primary(), SQLITE_BUSY) << busy.error().text();
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));
  EXPECT_TRUE(enqueue(tmp.path(), "s", "b"));
}

TEST(SpoolTake, PendingRowsWhileLockedFailWithBusy) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "b"));
  ::setenv("KIV_REGISTRY_BUSY_TIMEOUT_MS", "50", 1);
  auto holder = db::open(tmp.path() / kSpoolFile);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(db::exec(holder->get(), "BEGIN IMMEDIATE"));
  auto r = pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll));
  ASSERT_TRUE(db::exec(holder->get(), "ROLLBACK"));
  ::unsetenv("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), SQLITE_BUSY);
  // Nothing of the failed take was marked.
  EXPECT_EQ(count_pending_live(tmp.path()).value(), 1);
}

TEST(SpoolClaims, ReleasedMessageComesBackFirstWithItsClaimCleared) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "a"));
  ASSERT_TRUE(enqueue(tmp.path(), "s", "b"));
  auto rows = pending_ready_rows(tmp.path(), claim_of(SpoolLeg::IdleInject));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE(enqueue(tmp.path(), "s", "c"));
  // The injection of "a" failed: its claim is given back.
  const std::int64_t ids[] = {(*rows)[0].id};
  ASSERT_TRUE(release_claim(tmp.path(), ids));
  auto audit = audit_rows(tmp.path());
  ASSERT_TRUE(audit);
  EXPECT_EQ((*audit)[0], (SpoolAuditRow{(*rows)[0].id, "s", false, {}, {}, {}, {}}));
  auto again = pending_ready_rows(tmp.path(), claim_of(SpoolLeg::NativeInject));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0], (*rows)[0]);  // same id, ahead of the newer "c"
  EXPECT_EQ((*again)[1].body, "c");
}

TEST(SpoolClaims, ClaimOfAProcessThatIsGoneStaysUntilReleased) {
  // A take is final: a claim is never reclaimed behind its taker's back, even
  // once the taker has exited, so a message is never handed out twice.
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "once"));
  test::Child gone({"/bin/true"}, {});
  const auto dead_pid = static_cast<std::uint32_t>(gone.pid());
  gone.reap();
  ASSERT_EQ(pending_ready_rows(tmp.path(), SpoolClaim::make(SpoolLeg::HookPoll, std::nullopt, dead_pid)).value().size(), 1u);
  EXPECT_TRUE(pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll)).value().empty());
  const std::int64_t ids[] = {1};
  ASSERT_TRUE(release_claim(tmp.path(), ids));
  EXPECT_EQ(bodies(pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll)).value()), (std::vector<std::string>{"once"}));
}

// ---- Rows held in flight ----

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

SpoolClaim held_by(std::uint32_t pid) { return SpoolClaim::make(SpoolLeg::RelayBacklog, std::nullopt, pid); }

std::vector<std::string> row_bodies(const std::vector<MessageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.body);
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<MessageRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// How the holder of a take can be gone: ended, or its pid now names a later
// process (another creation time).
struct GoneHolder {
  const char* name;
  std::function<void(const fs::path&)> hold;  // holds every ready row for a holder that is then gone
};

class SpoolHeldGone : public ::testing::TestWithParam<GoneHolder> {};

TEST_P(SpoolHeldGone, RowsComeBackToTheNextTakeInTheirPlace) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "one"));
  ASSERT_TRUE(enqueue(tmp.path(), "s", "two"));
  GetParam().hold(tmp.path());
  ASSERT_TRUE(enqueue(tmp.path(), "s", "three"));
  // The audit already shows them as pending, with the claim that dropped them.
  auto audit = audit_rows(tmp.path()).value();
  EXPECT_FALSE(audit[0].delivered);
  EXPECT_EQ(audit[0].taken_leg, "relay-backlog");
  EXPECT_EQ(count_pending_live(tmp.path()).value(), 1);  // given back by a take, not by a count
  // Any take gives them back, in their place before the newer row.
  auto again = pending_ready_rows(tmp.path(), claim_of(SpoolLeg::HookPoll));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(row_bodies(*again), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*again)[0].id, 1);
  audit = audit_rows(tmp.path()).value();
  EXPECT_TRUE(audit[0].delivered);
  EXPECT_EQ(audit[0].taken_leg, "hook-poll");
  EXPECT_EQ(sql_int(tmp.path(), "SELECT COUNT(*) FROM messages WHERE in_flight = 1 OR taken_created IS NOT NULL"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolHeldGone,
    ::testing::Values(
        GoneHolder{"ended",
                   [](const fs::path& d) {
                     test::Child taker({"/bin/sleep", "60"}, {});
                     const auto pid = static_cast<std::uint32_t>(taker.pid());
                     ASSERT_EQ(hold_ready_rows(d, held_by(pid)).value().size(), 2u);
                     ::kill(taker.pid(), SIGKILL);
                     taker.reap();
                   }},
        GoneHolder{"pid_reused",
                   [](const fs::path& d) {
                     ASSERT_EQ(hold_ready_rows(d, held_by(own_pid())).value().size(), 2u);
                     sql(d, "UPDATE messages SET taken_created = taken_created + 1 WHERE in_flight = 1");
                   }},
        GoneHolder{"no_holder",
                   [](const fs::path& d) {
                     ASSERT_EQ(hold_ready_rows(d, held_by(own_pid())).value().size(), 2u);
                     sql(d, "UPDATE messages SET taken_pid = NULL WHERE in_flight = 1");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpoolHeld, LiveHoldersRowsAreTakenByNobodyElse) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "mine"));
  auto held = hold_ready_rows(tmp.path(), held_by(own_pid()));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(row_bodies(*held), (std::vector<std::string>{"mine"}));
  EXPECT_TRUE(pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll)).value().empty());
  EXPECT_TRUE(hold_ready_rows(tmp.path(), held_by(own_pid())).value().empty());
  EXPECT_FALSE(first_pending(tmp.path(), std::nullopt).value());
  EXPECT_TRUE(pending_with_times(tmp.path()).value().empty());
  auto audit = audit_rows(tmp.path()).value();
  EXPECT_TRUE(audit[0].delivered);
  EXPECT_EQ(audit[0].taken_pid, own_pid());
}

TEST(SpoolHeld, ConfirmedRowIsNeverGivenBack) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "printed"));
  ASSERT_TRUE(enqueue(tmp.path(), "s", "not printed"));
  test::Child taker({"/bin/sleep", "60"}, {});
  const auto pid = static_cast<std::uint32_t>(taker.pid());
  auto held = hold_ready_rows(tmp.path(), held_by(pid)).value();
  ASSERT_EQ(held.size(), 2u);
  const std::int64_t printed[] = {held[0].id};
  ASSERT_TRUE(confirm_held(tmp.path(), pid, printed));
  ::kill(taker.pid(), SIGKILL);
  taker.reap();
  EXPECT_EQ(bodies(pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll)).value()),
            (std::vector<std::string>{"not printed"}));
  EXPECT_TRUE(pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll)).value().empty());
  EXPECT_EQ(audit_rows(tmp.path()).value()[0].taken_pid, pid);  // still the record of who took it
}

TEST(SpoolHeld, ConfirmTouchesOnlyWhatThatProcessHolds) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "held"));
  ASSERT_TRUE(enqueue(tmp.path(), "s", "pending"));
  auto held = hold_ready_rows(tmp.path(), held_by(own_pid())).value();
  ASSERT_EQ(held.size(), 2u);
  const std::int64_t second[] = {held[1].id};
  ASSERT_TRUE(release_claim(tmp.path(), second));
  // Another process cannot confirm our rows, nor anybody a pending row.
  test::Child other({"/bin/sleep", "60"}, {});
  const auto ids = ids_of(held);
  ASSERT_TRUE(confirm_held(tmp.path(), static_cast<std::uint32_t>(other.pid()), ids));
  EXPECT_EQ(sql_int(tmp.path(), "SELECT in_flight FROM messages WHERE id = 1"), 1);
  ASSERT_TRUE(confirm_held(tmp.path(), own_pid(), ids));
  EXPECT_EQ(sql_int(tmp.path(), "SELECT in_flight FROM messages WHERE id = 1"), 0);
  EXPECT_EQ(sql_int(tmp.path(), "SELECT delivered FROM messages WHERE id = 2"), 0);
  EXPECT_TRUE(confirm_held(tmp.path(), own_pid(), {}));
}

TEST(SpoolHeld, ClaimWithoutAProcessTakesForGood) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "x"));
  ASSERT_EQ(hold_ready_rows(tmp.path(), SpoolClaim::make(SpoolLeg::RelayBacklog, std::nullopt, std::nullopt))
                .value()
                .size(),
            1u);
  EXPECT_EQ(sql_int(tmp.path(), "SELECT in_flight FROM messages"), 0);
  EXPECT_TRUE(audit_rows(tmp.path()).value()[0].delivered);
}

TEST(SpoolClaims, MarkDeliveredKeepsAnEarlierClaimAndIgnoresUnknownIds) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "peeked"));
  ASSERT_TRUE(enqueue(tmp.path(), "s", "other"));
  auto peek = pending_with_times(tmp.path());
  ASSERT_TRUE(peek);
  ASSERT_TRUE(first_pending(tmp.path(), claim_of(SpoolLeg::HookPoll)));
  const std::int64_t ids[] = {(*peek)[0].id, (*peek)[1].id, 999};
  ASSERT_TRUE(mark_delivered(tmp.path(), ids));
  auto audit = audit_rows(tmp.path());
  ASSERT_TRUE(audit);
  EXPECT_EQ((*audit)[0].taken_leg, "hook-poll");
  EXPECT_TRUE((*audit)[1].delivered);
  EXPECT_EQ((*audit)[1].taken_leg, std::nullopt);
}

TEST(SpoolClaims, EmptyIdListsTouchNothing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "never";
  EXPECT_TRUE(mark_delivered(dir, {}));
  EXPECT_TRUE(release_claim(dir, {}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SpoolEdit, RewriteOnlyChangesAPendingRow) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "old"));
  ASSERT_TRUE(enqueue(tmp.path(), "s", "taken"));
  const std::int64_t second[] = {2};
  ASSERT_TRUE(mark_delivered(tmp.path(), second));
  EXPECT_TRUE(rewrite_body(tmp.path(), 1, "new").value());
  EXPECT_FALSE(rewrite_body(tmp.path(), 2, "x").value());
  EXPECT_FALSE(rewrite_body(tmp.path(), 77, "x").value());
  auto peek = pending_with_times(tmp.path());
  ASSERT_EQ(peek->size(), 1u);
  EXPECT_EQ((*peek)[0].body, "new");
}

TEST(SpoolEdit, DropAndEphemeralPurgeLeaveDeliveredAndDeferredRows) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "spam", "delivered"));
  const std::int64_t first[] = {1};
  ASSERT_TRUE(mark_delivered(tmp.path(), first));
  ASSERT_TRUE(enqueue(tmp.path(), "spam", "p1"));
  ASSERT_TRUE(enqueue(tmp.path(), "spam", "p2"));
  ASSERT_TRUE(enqueue(tmp.path(), "ham", "p3"));
  EXPECT_EQ(drop_pending_from(tmp.path(), "spam").value(), 2);
  EXPECT_EQ(sql_int(tmp.path(), "SELECT COUNT(*) FROM messages"), 2);

  ASSERT_TRUE(enqueue_with(tmp.path(), "e", "eph", kWindowDefault, kChannelAny, true));
  ASSERT_TRUE(enqueue_with(tmp.path(), "e", "eph-deferred", kWindowActiveOnly, kChannelAny, true));
  ASSERT_TRUE(enqueue_with(tmp.path(), "e", "eph-taken", kWindowDefault, kChannelAny, true));
  const std::int64_t taken_id[] = {7};
  ASSERT_TRUE(mark_delivered(tmp.path(), taken_id));
  EXPECT_EQ(purge_ephemeral(tmp.path()).value(), 1);
  EXPECT_EQ(sql_int(tmp.path(), "SELECT COUNT(*) FROM messages WHERE ephemeral = 1"), 2);
}

TEST(SpoolEdit, IdsAreNeverReusedAfterTheNewestRowsGo) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "x", "1"));
  ASSERT_TRUE(enqueue(tmp.path(), "x", "2"));
  EXPECT_EQ(drop_pending_from(tmp.path(), "x").value(), 2);
  ASSERT_TRUE(enqueue(tmp.path(), "x", "3"));
  EXPECT_EQ((pending_ready_rows(tmp.path(), std::nullopt).value())[0].id, 3);
}

TEST(SpoolExpiry, ExpiredRowsGoBeforeTakesWhileTheBoundaryRowStays) {
  TempDir tmp;
  ASSERT_TRUE(open_spool(tmp.path()));
  // The boundary is "exactly ten seconds ago"; retry if the second turned over.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sql(tmp.path(), "DELETE FROM messages");
    const std::int64_t now = unix_now();
    const auto at = [&](std::int64_t age, const char* body, int delivered) {
      sql(tmp.path(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('t', '" +
                          std::string(body) + "', " + std::to_string(now - age) + ", 10, " +
                          std::to_string(delivered) + ")");
    };
    at(11, "expired", 0);
    at(11, "expired-delivered", 1);
    at(10, "boundary", 0);
    const std::int64_t live = count_pending_live(tmp.path()).value();
    auto rows = pending_ready(tmp.path(), claim_of(SpoolLeg::HookPoll));
    if (unix_now() != now) continue;
    EXPECT_EQ(live, 1);  // the boundary row still counts, the expired one does not
    ASSERT_TRUE(rows);
    EXPECT_EQ(bodies(*rows), (std::vector<std::string>{"boundary"}));
    EXPECT_EQ(sql_int(tmp.path(), "SELECT COUNT(*) FROM messages"), 1);
    return;
  }
  GTEST_SKIP() << "the clock kept turning over a second";
}

TEST(SpoolAudit, ListsEveryRowWithNullsForAClaimlessTake) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "", "b1"));
  ASSERT_TRUE(enqueue(tmp.path(), "bob", "b2"));
  ASSERT_TRUE(first_pending(tmp.path(), std::nullopt));
  auto audit = audit_rows(tmp.path());
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0], (SpoolAuditRow{1, "", true, {}, {}, {}, {}}));
  EXPECT_EQ(rec::write_compact((*audit)[0]),
            R"({"id":1,"from":"","delivered":true,"taken_leg":null,"taken_sid":null,"taken_pid":null,"taken_at_ms":null})");
  EXPECT_EQ((*audit)[1], (SpoolAuditRow{2, "bob", false, {}, {}, {}, {}}));
}

TEST(SpoolAudit, ProcessIdKeepsItsLow32Bits) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "s", "b"));
  sql(tmp.path(), "UPDATE messages SET delivered = 1, taken_leg = 'psyche', taken_pid = 4294967297, taken_at_ms = 5");
  auto audit = audit_rows(tmp.path());
  ASSERT_TRUE(audit);
  EXPECT_EQ((*audit)[0].taken_pid, 1u);
  EXPECT_EQ(rec::write_compact((*audit)[0]),
            R"({"id":1,"from":"s","delivered":true,"taken_leg":"psyche","taken_sid":null,"taken_pid":1,"taken_at_ms":5})");
}

TEST(SpoolWan, OneOpIdIsSpooledOnce) {
  TempDir tmp;
  auto first = enqueue_wan_once(tmp.path(), "remote", "hello", "op-1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  ASSERT_TRUE(fs::remove(tmp.path() / ".has-messages"));
  EXPECT_FALSE(enqueue_wan_once(tmp.path(), "remote", "hello", "op-1").value());
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));
  EXPECT_EQ(sql_int(tmp.path(), "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_TRUE(wan_seen_count(tmp.path(), "op-1").value());
  EXPECT_FALSE(wan_seen_count(tmp.path(), "op-2").value());
  EXPECT_TRUE(wan_seen_insert(tmp.path(), "op-2").value());
  EXPECT_FALSE(wan_seen_insert(tmp.path(), "op-2").value());
  EXPECT_TRUE(enqueue_wan_once(tmp.path(), "remote", "other", "op-3").value());
  EXPECT_EQ(sql_int(tmp.path(), "SELECT COUNT(*) FROM messages"), 2);
}

TEST(SpoolWan, FailedInsertLeavesNeitherTheOpIdNorTheRow) {
  TempDir tmp;
  ASSERT_TRUE(open_spool(tmp.path()));
  sql(tmp.path(), "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = enqueue_wan_once(tmp.path(), "remote", "x", "op-9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_FALSE(wan_seen_count(tmp.path(), "op-9").value());
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));
}

TEST(SpoolMarker, FailureIsReportedOncePerDirectoryAndNeverFailsTheEnqueue) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  // A directory in the marker's place cannot be opened as a file, even by root.
  fs::create_directories(a / ".has-messages");
  fs::create_directories(b / ".has-messages");
  emit::Capture cap;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enqueue(a, "s", "m"));
  ASSERT_TRUE(enqueue(b, "s", "m"));
  EXPECT_EQ(count_pending_live(a).value(), 3);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u) << cap.text();
  const std::string head = "SPOOL_SENTINEL_CREATE_FAIL:" + a.string() + ": .has-messages create failed (IsADirectory: ";
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(") — the drain-hint sentinel is stale; the spool row IS committed and delivery is "
                          "unaffected, but a hint-driven listener may not see it (check read-only attrib / "
                          "share-lock)"),
            std::string::npos);
  EXPECT_EQ(lines[1].rfind("SPOOL_SENTINEL_CREATE_FAIL:" + b.string() + ":", 0), 0u);
}

TEST(SpoolMarker, FailedEnqueueLeavesNoMarker) {
  TempDir tmp;
  ASSERT_TRUE(open_spool(tmp.path()));
  sql(tmp.path(), "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(enqueue(tmp.path(), "s", "b"));
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));
}

// ---- Two processes draining one spool ----

constexpr const char* kDrainerRole = "spool-drainer";
constexpr int kConcurrentMessages = 300;

// The child: waits for the go signal (its standard input closing), drains
// the spool with single and whole takes until nothing is pending, printing
// every body it took, then "DONE".
TEST(SpoolConcurrentChild, Drainer) {
  if (test::child_role() != kDrainerRole) GTEST_SKIP() << "runs only as a child of SpoolConcurrency";
  const fs::path dir = std::getenv("KIV_TEST_SPOOL_DIR");
  test::wait_for_stdin_eof();
  const SpoolClaim claim = SpoolClaim::make(SpoolLeg::HookPoll, std::nullopt, static_cast<std::uint32_t>(::getpid()));
  for (int round = 0;; ++round) {
    if (round % 40 == 39) {
      auto rows = pending_ready_rows(dir, claim);
      ASSERT_TRUE(rows) << rows.error().text();
      for (const auto& r : *rows) test::say("TOOK " + r.body);
    } else if (round % 40 == 19) {
      auto rows = hold_ready_rows(dir, claim);
      ASSERT_TRUE(rows) << rows.error().text();
      for (const auto& r : *rows) test::say("TOOK " + r.body);
      std::vector<std::int64_t> ids;
      for (const auto& r : *rows) ids.push_back(r.id);
      ASSERT_TRUE(confirm_held(dir, claim.pid.value(), ids));
    } else {
      auto m = first_pending(dir, std::nullopt);
      ASSERT_TRUE(m) << m.error().text();
      if (*m) test::say("TOOK " + (*m)->body);
    }
    auto left = count_pending_live(dir);
    ASSERT_TRUE(left) << left.error().text();
    if (*left == 0) break;
  }
  test::say("DONE");
}

TEST(SpoolConcurrency, TwoProcessesNeverTakeTheSameMessage) {
  TempDir tmp;
  for (int i = 0; i < kConcurrentMessages; ++i) ASSERT_TRUE(enqueue(tmp.path(), "s", std::to_string(i)));
  const std::map<std::string, std::string> env = {{"KIV_TEST_CHILD", kDrainerRole},
                                                  {"KIV_TEST_SPOOL_DIR", tmp.path().string()}};
  test::Child a(test::self_argv("SpoolConcurrentChild.Drainer"), env);
  test::Child b(test::self_argv("SpoolConcurrentChild.Drainer"), env);
  a.close_stdin();
  b.close_stdin();
  std::multiset<std::string> all;
  for (test::Child* c : {&a, &b}) {
    while (true) {
      auto line = c->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "child ended without DONE";
      if (*line == "DONE") break;
      if (line->rfind("TOOK ", 0) == 0) all.insert(line->substr(5));
    }
    const int status = c->reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kConcurrentMessages));
  for (int i = 0; i < kConcurrentMessages; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u) << "message " << i;
  EXPECT_EQ(count_pending_live(tmp.path()).value(), 0);
}

}  // namespace
}  // namespace kiv::spool

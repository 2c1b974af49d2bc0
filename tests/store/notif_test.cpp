#include "store/delivery/notif.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kiv::notif {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kOrigin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A temporary notification database with the node's epoch counter beside it.
struct Db {
  TempDir tmp;
  fs::path path = tmp.path() / "identity" / "notifs.db";
  epoch::EpochCounter epoch = epoch::open_epoch_at(tmp.path() / "identity" / "epoch");
  db::Connection conn;

  Db() {
    auto c = migrate_notifs(path);
    EXPECT_TRUE(c) << c.error().text();
    conn = std::move(*c);
  }
  sqlite3* c() { return conn.get(); }

  std::expected<NotifRow, Error> post(std::string_view subnet, std::string_view kind,
                                      std::optional<std::string_view> key = std::nullopt,
                                      NotifScope scope = NotifScope::Subnet,
                                      std::optional<std::uint64_t> expires = std::nullopt) {
    return post_notif(c(), kOrigin, epoch, subnet, kind, "agent-1", "body", scope, key, expires);
  }
  void sql(const std::string& text) {
    auto r = db::exec(c(), text.c_str());
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string text(const std::string& query) {
    auto st = db::Statement::prepare(c(), query);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_text(0);
  }
  bool dismissed(const std::string& id) { return get_notif(c(), id).value().value().dismissed; }
};

NotifRow plain_row(std::string id, std::uint64_t created_ms = 100) {
  NotifRow r;
  r.notif_id = std::move(id);
  r.subnet = "lab";
  r.kind = "agent";
  r.from_id = "peer";
  r.body = "hello";
  r.created_ms = created_ms;
  return r;
}

std::vector<std::string> ids(const std::vector<NotifRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.notif_id);
  return out;
}

TEST(NotifOpen, NewFileGetsItsDirectoryAndThirteenColumnsWithDefaults) {
  Db d;
  EXPECT_TRUE(fs::exists(d.path));
  auto st = db::Statement::prepare(d.c(), "SELECT name, dflt_value FROM pragma_table_info('notifs') ORDER BY cid");
  ASSERT_TRUE(st);
  std::vector<std::string> names, defaults;
  while (*st->step()) {
    names.push_back(st->column_text(0));
    defaults.push_back(st->column_is_null(1) ? "-" : st->column_text(1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"notif_id", "subnet", "kind", "from_id", "body", "created_ms",
                                             "dismissed", "seen", "last_surfaced_ms", "scope", "coalesce_key",
                                             "expires_ms", "to_id"}));
  EXPECT_EQ(defaults, (std::vector<std::string>{"-", "-", "-", "-", "-", "-", "0", "'[]'", "0", "'subnet'", "-",
                                                "-", "-"}));
  // All four ALTER statements fail now; the open still succeeds.
  EXPECT_TRUE(migrate_notifs(d.path));
}

TEST(NotifOpen, DatabaseFromBeforeTheMigrationsKeepsItsRows) {
  TempDir tmp;
  const fs::path path = tmp.path() / "notifs.db";
  {
    auto raw = db::open(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(db::exec(raw->get(),
                         "CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, "
                         "from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER "
                         "NOT NULL DEFAULT 0, seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL "
                         "DEFAULT 0)"));
    ASSERT_TRUE(db::exec(raw->get(),
                         "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                         "VALUES ('o:1', 'lab', 'knock', 'x', 'b', 5)"));
  }
  auto conn = migrate_notifs(path);
  ASSERT_TRUE(conn);
  auto row = get_notif(conn->get(), "o:1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->scope, NotifScope::Subnet);
  EXPECT_EQ((*row)->coalesce_key, std::nullopt);
  EXPECT_EQ((*row)->expires_ms, std::nullopt);
  EXPECT_EQ((*row)->to_id, std::nullopt);
  EXPECT_EQ((*row)->created_ms, 5u);
}

TEST(NotifOpen, ParentThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  test::write_file(tmp.path() / "identity", "not a directory");
  auto c = migrate_notifs(tmp.path() / "identity" / "notifs.db");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("create"), std::string::npos);
}

TEST(NotifOpen, CorruptFileIsReported) {
  TempDir tmp;
  test::write_file(tmp.path() / "notifs.db", std::string(4096, 'z'));
  auto c = migrate_notifs(tmp.path() / "notifs.db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().primary(), SQLITE_NOTADB) << c.error().text();
}

TEST(NotifOpen, OpenNotifsUsesTheHomesIdentityDirectory) {
  TempDir tmp;
  ::setenv("KIV_HOME", tmp.path().c_str(), 1);
  auto c = open_notifs();
  ::unsetenv("KIV_HOME");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(fs::exists(tmp.path() / "identity" / "notifs.db"));
}

TEST(NotifPost, IdsCarryTheOriginAndTheGrowingEpoch) {
  Db d;
  auto a = d.post("lab", "agent");
  auto b = d.post("lab", "agent");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->notif_id, std::string(kOrigin) + ":1");
  EXPECT_EQ(b->notif_id, std::string(kOrigin) + ":2");
  EXPECT_EQ(d.epoch.value, 2u);
  EXPECT_FALSE(a->dismissed);
  EXPECT_TRUE(a->seen.empty());
  EXPECT_EQ(a->last_surfaced_ms, 0u);
  EXPECT_GT(a->created_ms, 0u);
  EXPECT_EQ(get_notif(d.c(), a->notif_id).value(), *a);
}

TEST(NotifPost, AddresseeIsStored) {
  Db d;
  auto r = post_notif_full(d.c(), kOrigin, d.epoch, "lab", "knock", "kiv", "bob", "b", NotifScope::Node, "k:x", 9);
  ASSERT_TRUE(r);
  auto got = get_notif(d.c(), r->notif_id).value();
  EXPECT_EQ(got->to_id, "bob");
  EXPECT_EQ(got->scope, NotifScope::Node);
  EXPECT_EQ(got->expires_ms, 9u);
  EXPECT_EQ(got->coalesce_key, "k:x");
}

TEST(NotifPost, MalformedCoalesceKeysAreRefusedBeforeTheCounterMoves) {
  for (const char* key : {"nocolon", ":key", "owner:", ":", ""}) {
    Db d;
    auto r = d.post("lab", "agent", std::string_view(key));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text(), "coalesce key must be namespaced as <owner>:<key> (both sides non-empty)");
    EXPECT_EQ(d.epoch.value, 0u);
    EXPECT_TRUE(list_for_subnet(d.c(), "lab").value().empty());
  }
  Db d;
  EXPECT_TRUE(d.post("lab", "agent", "owner:key:more"));
}

struct CoalesceCase {
  const char* name;
  std::string_view subnet;
  std::string_view kind;
  std::optional<std::string_view> key;
  NotifScope scope;
  bool dismisses_first;
};

class NotifCoalesce : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(NotifCoalesce, SecondPostDismissesOnlyItsTwin) {
  Db d;
  auto first = d.post("lab", "consent", "kiv-core:update-staged");
  ASSERT_TRUE(first);
  const auto& p = GetParam();
  auto second = d.post(p.subnet, p.kind, p.key, p.scope);
  ASSERT_TRUE(second);
  EXPECT_EQ(d.dismissed(first->notif_id), p.dismisses_first);
  EXPECT_FALSE(d.dismissed(second->notif_id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifCoalesce,
    ::testing::Values(CoalesceCase{"same", "lab", "consent", "kiv-core:update-staged", NotifScope::Subnet, true},
                      CoalesceCase{"other_subnet", "ops", "consent", "kiv-core:update-staged", NotifScope::Subnet, false},
                      CoalesceCase{"other_kind", "lab", "rollback", "kiv-core:update-staged", NotifScope::Subnet, false},
                      CoalesceCase{"other_key", "lab", "consent", "kiv-core:rollback", NotifScope::Subnet, false},
                      CoalesceCase{"other_scope", "lab", "consent", "kiv-core:update-staged", NotifScope::Node, false},
                      CoalesceCase{"no_key", "lab", "consent", std::nullopt, NotifScope::Subnet, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotifPost, LockedDatabaseFailsThePostAndWritesNothing) {
  Db d;
  ::setenv("KIV_REGISTRY_BUSY_TIMEOUT_MS", "50", 1);
  auto other = migrate_notifs(d.path);
  ::unsetenv("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  ASSERT_TRUE(other);
  ASSERT_TRUE(db::exec(d.c(), "BEGIN IMMEDIATE"));
  auto r = post_notif(other->get(), kOrigin, d.epoch, "lab", "agent", "a", "b", NotifScope::Subnet, std::nullopt,
                      std::nullopt);
  ASSERT_TRUE(db::exec(d.c(), "COMMIT"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), SQLITE_BUSY);
  EXPECT_EQ(d.epoch.value, 1u);  // the number is used up all the same
  EXPECT_TRUE(list_for_subnet(d.c(), "lab").value().empty());
}

TEST(NotifPost, FailedInsertRollsBackTheCoalescing) {
  Db d;
  auto first = d.post("lab", "consent", "a:b");
  ASSERT_TRUE(first);
  // The next id is already taken: the insert fails on the primary key.
  ASSERT_TRUE(apply_row_state(d.c(), plain_row(std::string(kOrigin) + ":2")));
  auto r = d.post("lab", "consent", "a:b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), SQLITE_CONSTRAINT) << r.error().text();
  EXPECT_FALSE(d.dismissed(first->notif_id));
}

TEST(NotifPost, EpochThatCannotBePersistedFailsThePost) {
  Db d;
  fs::create_directories(d.epoch.path / "in-the-way");  // a directory where the epoch file goes
  auto r = d.post("lab", "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0);
  EXPECT_TRUE(list_for_subnet(d.c(), "lab").value().empty());
}

TEST(NotifList, OldestFirstWithEqualTimesInIdTextOrder) {
  Db d;
  ASSERT_TRUE(apply_row_state(d.c(), plain_row("o:9", 50)));
  ASSERT_TRUE(apply_row_state(d.c(), plain_row("o:10", 50)));
  ASSERT_TRUE(apply_row_state(d.c(), plain_row("o:1", 60)));
  ASSERT_TRUE(apply_row_state(d.c(), plain_row("o:0", 10)));
  auto other = plain_row("o:2", 1);
  other.subnet = "elsewhere";
  ASSERT_TRUE(apply_row_state(d.c(), other));
  EXPECT_EQ(ids(list_for_subnet(d.c(), "lab").value()), (std::vector<std::string>{"o:0", "o:10", "o:9", "o:1"}));
  ASSERT_TRUE(dismiss_notif(d.c(), "o:10").value());
  EXPECT_EQ(ids(list_undismissed(d.c(), "lab").value()), (std::vector<std::string>{"o:0", "o:9", "o:1"}));
  EXPECT_EQ(list_for_subnet(d.c(), "lab").value().size(), 4u);
}

TEST(NotifList, NullInARequiredColumnFailsTheListing) {
  TempDir tmp;
  const fs::path path = tmp.path() / "notifs.db";
  {
    auto raw = db::open(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(db::exec(raw->get(),
                         "CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT, kind TEXT, from_id TEXT, "
                         "body TEXT, created_ms INTEGER, dismissed INTEGER DEFAULT 0, seen TEXT DEFAULT '[]', "
                         "last_surfaced_ms INTEGER DEFAULT 0)"));
    ASSERT_TRUE(db::exec(raw->get(),
                         "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                         "VALUES ('o:1', 'lab', 'k', 'f', NULL, 1)"));
  }
  auto conn = migrate_notifs(path);
  ASSERT_TRUE(conn);
  auto rows = list_for_subnet(conn->get(), "lab");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "Invalid column type Null at index: 4, name: body");
  EXPECT_FALSE(get_notif(conn->get(), "o:1"));
}

TEST(NotifList, ValueOfTheWrongStorageClassFailsTheRead) {
  struct Case {
    const char* update;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE notifs SET created_ms = 'soon'", "Invalid column type Text at index: 5, name: created_ms"},
      {"UPDATE notifs SET dismissed = 'no'", "Invalid column type Text at index: 6, name: dismissed"},
      {"UPDATE notifs SET last_surfaced_ms = 1.5", "Invalid column type Real at index: 8, name: last_surfaced_ms"},
      {"UPDATE notifs SET expires_ms = 'later'", "Invalid column type Text at index: 11, name: expires_ms"},
      {"UPDATE notifs SET to_id = x'00'", "Invalid column type Blob at index: 12, name: to_id"},
  };
  for (const Case& c : cases) {
    Db d;
    ASSERT_TRUE(apply_row_state(d.c(), plain_row("o:1")));
    d.sql(c.update);
    auto row = get_notif(d.c(), "o:1");
    ASSERT_FALSE(row) << c.update;
    EXPECT_EQ(row.error().text(), c.error);
    auto rows = list_for_subnet(d.c(), "lab");
    ASSERT_FALSE(rows) << c.update;
    EXPECT_EQ(rows.error().text(), c.error);
  }
}

TEST(NotifList, UnknownScopeTextReadsAsSubnetAndBadSeenTextAsEmpty) {
  Db d;
  ASSERT_TRUE(apply_row_state(d.c(), plain_row("o:1")));
  d.sql("UPDATE notifs SET scope = 'galaxy', seen = '{\"not\":\"a list\"}'");
  auto row = get_notif(d.c(), "o:1").value();
  EXPECT_EQ(row->scope, NotifScope::Subnet);
  EXPECT_TRUE(row->seen.empty());
  // Seeing replaces the unreadable text with a set of the new viewer alone.
  EXPECT_TRUE(mark_seen(d.c(), "o:1", "v").value());
  EXPECT_EQ(d.text("SELECT seen FROM notifs"), R"(["v"])");
}

TEST(NotifDismiss, SingleRowOnlyOnce) {
  Db d;
  auto r = d.post("lab", "agent");
  EXPECT_TRUE(dismiss_notif(d.c(), r->notif_id).value());
  EXPECT_FALSE(dismiss_notif(d.c(), r->notif_id).value());
  EXPECT_FALSE(dismiss_notif(d.c(), "nobody:1").value());
}

TEST(NotifDismiss, CoalescedAndUpdatePrompts) {
  Db d;
  auto consent = post_notif(d.c(), kOrigin, d.epoch, "lab", "consent", "kiv-update", "b", NotifScope::Node,
                            "kiv-core:update-staged", std::nullopt);
  auto rollback = post_notif(d.c(), kOrigin, d.epoch, "ops", "rollback", "kiv-update", "b", NotifScope::Subnet,
                             "kiv-core:rollback", std::nullopt);
  auto stranger = post_notif(d.c(), kOrigin, d.epoch, "lab", "consent", "someone", "b", NotifScope::Subnet,
                             "kiv-core:update-staged", std::nullopt);
  auto other_kind = post_notif(d.c(), kOrigin, d.epoch, "lab", "agent", "kiv-update", "b", NotifScope::Subnet,
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(consent && rollback && stranger && other_kind);
  EXPECT_EQ(dismiss_update_prompts(d.c()).value(), 2);
  EXPECT_FALSE(d.dismissed(stranger->notif_id));
  EXPECT_FALSE(d.dismissed(other_kind->notif_id));
  EXPECT_EQ(dismiss_coalesced(d.c(), "lab", "kiv-core:update-staged").value(), 1);
  EXPECT_TRUE(d.dismissed(stranger->notif_id));
  EXPECT_EQ(dismiss_coalesced(d.c(), "lab", "kiv-core:update-staged").value(), 0);
}

TEST(NotifExpiry, DueRowsStayListedUntilExpireRuns) {
  Db d;
  auto due = d.post("lab", "agent", std::nullopt, NotifScope::Subnet, 1000);
  auto later = d.post("lab", "agent", std::nullopt, NotifScope::Subnet, 1001);
  auto never = d.post("lab", "agent");
  ASSERT_TRUE(due && later && never);
  EXPECT_EQ(list_undismissed(d.c(), "lab").value().size(), 3u);
  EXPECT_EQ(expire_due(d.c(), "other", 1000).value(), 0);
  EXPECT_EQ(expire_due(d.c(), "lab", 1000).value(), 1);  // expires_ms equal to now is due
  EXPECT_TRUE(d.dismissed(due->notif_id));
  EXPECT_FALSE(d.dismissed(later->notif_id));
  EXPECT_EQ(expire_due(d.c(), "lab", std::numeric_limits<std::int64_t>::max()).value(), 1);
  EXPECT_FALSE(d.dismissed(never->notif_id));
}

TEST(NotifSurface, TimeOnlyRises) {
  Db d;
  auto r = d.post("lab", "agent");
  EXPECT_TRUE(mark_surfaced(d.c(), r->notif_id, 500).value());
  EXPECT_FALSE(mark_surfaced(d.c(), r->notif_id, 500).value());
  EXPECT_FALSE(mark_surfaced(d.c(), r->notif_id, 400).value());
  EXPECT_EQ(get_notif(d.c(), r->notif_id).value().value().last_surfaced_ms, 500u);
  EXPECT_FALSE(mark_surfaced(d.c(), "none:1", 900).value());
}

TEST(NotifSeen, ViewersJoinOnceAndAreStoredSorted) {
  Db d;
  auto r = d.post("lab", "agent");
  EXPECT_TRUE(mark_seen(d.c(), r->notif_id, "b").value());
  EXPECT_TRUE(mark_seen(d.c(), r->notif_id, "a").value());
  EXPECT_FALSE(mark_seen(d.c(), r->notif_id, "b").value());
  EXPECT_FALSE(mark_seen(d.c(), "none:1", "a").value());
  EXPECT_EQ(d.text("SELECT seen FROM notifs"), R"(["a","b"])");
  EXPECT_EQ(get_notif(d.c(), r->notif_id).value().value().seen, (std::vector<std::string>{"a", "b"}));
}

TEST(NotifApply, MergesOnlyOrsUnitesAndRaises) {
  Db d;
  NotifRow base = plain_row("far:7");
  base.dismissed = true;
  base.seen = {"x"};
  base.last_surfaced_ms = 900;
  EXPECT_EQ(apply_row_state(d.c(), base).value(), NotifApplyOutcome::Inserted);
  EXPECT_EQ(get_notif(d.c(), "far:7").value(), base);
  EXPECT_EQ(apply_row_state(d.c(), base).value(), NotifApplyOutcome::Unchanged);

  NotifRow copy = base;
  copy.dismissed = false;  // never undoes a dismissal
  copy.last_surfaced_ms = 100;  // never lowers
  copy.seen = {"w", "x"};
  copy.body = "changed";  // ignored
  copy.kind = "other";
  EXPECT_EQ(apply_row_state(d.c(), copy).value(), NotifApplyOutcome::Updated);
  auto got = get_notif(d.c(), "far:7").value();
  EXPECT_TRUE(got->dismissed);
  EXPECT_EQ(got->last_surfaced_ms, 900u);
  EXPECT_EQ(got->seen, (std::vector<std::string>{"w", "x"}));
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->kind, "agent");
  EXPECT_EQ(apply_row_state(d.c(), copy).value(), NotifApplyOutcome::Unchanged);
}

TEST(NotifApply, OrderOfArrivalDoesNotMatter) {
  NotifRow a = plain_row("far:1");
  a.seen = {"p"};
  a.last_surfaced_ms = 5;
  NotifRow b = plain_row("far:1");
  b.dismissed = true;
  b.seen = {"q"};
  Db one, two;
  ASSERT_TRUE(apply_row_state(one.c(), a) && apply_row_state(one.c(), b));
  ASSERT_TRUE(apply_row_state(two.c(), b) && apply_row_state(two.c(), a));
  auto x = get_notif(one.c(), "far:1").value();
  auto y = get_notif(two.c(), "far:1").value();
  EXPECT_EQ(x->dismissed, y->dismissed);
  EXPECT_EQ(x->seen, y->seen);
  EXPECT_EQ(x->last_surfaced_ms, y->last_surfaced_ms);
  EXPECT_EQ(x->seen, (std::vector<std::string>{"p", "q"}));
}

TEST(NotifLive, RowMustExistBeUndismissedAndNotYetDue) {
  Db d;
  auto live = d.post("lab", "notify", std::nullopt, NotifScope::Subnet, 2000);
  auto gone = d.post("lab", "notify");
  ASSERT_TRUE(live && gone);
  ASSERT_TRUE(dismiss_notif(d.c(), gone->notif_id).value());
  EXPECT_TRUE(notif_row_live(d.c(), live->notif_id, 1999));
  EXPECT_FALSE(notif_row_live(d.c(), live->notif_id, 2000));
  EXPECT_FALSE(notif_row_live(d.c(), gone->notif_id, 0));
  EXPECT_FALSE(notif_row_live(d.c(), "none:1", 0));
  EXPECT_FALSE(notif_row_live(nullptr, live->notif_id, 0));
}

TEST(NotifJson, SubnetRowWithoutOptionalsHasTheNineRequiredKeys) {
  NotifRow r = plain_row("o:1");
  r.seen = {"a"};
  EXPECT_EQ(rec::write_compact(r),
            R"({"notif_id":"o:1","subnet":"lab","kind":"agent","from_id":"peer","body":"hello","created_ms":100,)"
            R"("dismissed":false,"seen":["a"],"last_surfaced_ms":0})");
  r.scope = NotifScope::Node;
  r.to_id = "bob";
  r.coalesce_key = "a:b";
  r.expires_ms = 7;
  EXPECT_EQ(rec::write_compact(r),
            R"({"notif_id":"o:1","subnet":"lab","kind":"agent","from_id":"peer","to_id":"bob","body":"hello",)"
            R"("created_ms":100,"dismissed":false,"seen":["a"],"last_surfaced_ms":0,"scope":"node",)"
            R"("coalesce_key":"a:b","expires_ms":7})");
  EXPECT_EQ(rec::read<NotifRow>(rec::write_compact(r)).value(), r);
}

TEST(NotifJson, MissingOptionalsReadAsDefaultsButSeenIsRequired) {
  auto r = rec::read<NotifRow>(
      R"({"notif_id":"o:1","subnet":"lab","kind":"agent","from_id":"peer","body":"hello","created_ms":100,)"
      R"("dismissed":true,"seen":[],"last_surfaced_ms":3,"extra":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->scope, NotifScope::Subnet);
  EXPECT_EQ(r->to_id, std::nullopt);
  auto missing = rec::read<NotifRow>(
      R"({"notif_id":"o:1","subnet":"lab","kind":"agent","from_id":"peer","body":"hello","created_ms":100,)"
      R"("dismissed":true,"last_surfaced_ms":3})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `seen`");
  auto bad_scope = rec::read<NotifRow>(
      R"({"notif_id":"o:1","subnet":"lab","kind":"agent","from_id":"peer","body":"hello","created_ms":100,)"
      R"("dismissed":true,"seen":[],"last_surfaced_ms":3,"scope":"galaxy"})");
  EXPECT_FALSE(bad_scope);
}

}  // namespace
}  // namespace kiv::notif

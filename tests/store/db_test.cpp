// SQLite connection preparation: busy time-out, write-ahead journal, and a
// database that stays locked.
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using std::chrono::milliseconds;

std::string journal_mode(sqlite3* c) {
  auto st = db::Statement::prepare(c, "PRAGMA journal_mode");
  EXPECT_TRUE(st);
  EXPECT_EQ(st->step(), true);
  return st->column_text(0);
}

TEST(Db, BusyTimeout) {
  const std::pair<std::optional<std::string_view>, milliseconds> cases[] = {
      {std::nullopt, milliseconds(5000)}, {"0", milliseconds(5000)},  {" 250", milliseconds(5000)},
      {"abc", milliseconds(5000)},        {"250", milliseconds(250)}, {"", milliseconds(5000)},
      {"250 ", milliseconds(5000)},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(db::busy_timeout_from(value), want) << value.value_or("(unset)");
  ScopedEnv env("KIV_REGISTRY_BUSY_TIMEOUT_MS", "321");
  EXPECT_EQ(db::registry_busy_timeout(), milliseconds(321));
}

TEST(Db, OpenSwitchesToWriteAheadJournal) {
  TempDir d;
  auto c = db::open(d.path() / "x.db");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(journal_mode(c->get()), "wal");
  auto again = db::open(d.path() / "x.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(journal_mode(again->get()), "wal");
}

TEST(Db, OpenInAMissingDirectoryFails) {
  TempDir d;
  auto c = db::open(d.path() / "no" / "x.db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().primary(), SQLITE_CANTOPEN);
}

TEST(Db, StaysBusyAndStillSucceeds) {
  TempDir d;
  const auto path = (d.path() / "held.db").string();
  // Another connection keeps an exclusive lock on a rollback-journal file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  db::Connection holder(raw);
  ASSERT_TRUE(db::exec(raw, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));

  ScopedEnv env("KIV_REGISTRY_BUSY_TIMEOUT_MS", "1");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  db::Connection c(other);
  EXPECT_TRUE(db::open_sqlite(other));
  ASSERT_TRUE(db::exec(raw, "COMMIT"));
  EXPECT_EQ(journal_mode(other), "delete");  // kept the mode it had
}

TEST(Db, StatementsBindValuesAsParameters) {
  TempDir d;
  auto c = db::open(d.path() / "x.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(db::exec(c->get(), "CREATE TABLE t(k TEXT, v INTEGER, n TEXT)"));
  auto ins = db::Statement::prepare(c->get(), "INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins);
  for (std::string_view k : {std::string_view("x'); DROP TABLE t; --"), std::string_view()}) {
    ASSERT_TRUE(ins->bind(1, k));
    ASSERT_TRUE(ins->bind(2, std::int64_t{-7}));
    ASSERT_TRUE(ins->bind_null(3));
    EXPECT_EQ(ins->step(), false);
    ins->reset();
  }
  auto sel = db::Statement::prepare(c->get(), "SELECT k, v, n, typeof(k) FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), "x'); DROP TABLE t; --");
  EXPECT_EQ(sel->column_int64(1), -7);
  EXPECT_TRUE(sel->column_is_null(2));
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(3), "text");  // an empty text stays a text
  EXPECT_EQ(sel->step(), false);
  auto bad = db::Statement::prepare(c->get(), "SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
  EXPECT_NE(bad.error().text(), "");
}

}  // namespace
}  // namespace kiv::test

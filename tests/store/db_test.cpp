// SQLite connection preparation: busy time-out, write-ahead journal, and a
// database that stays locked; statements with bound values, storage classes
// and immediate transactions.
#include "store/mechanics/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "store/scoped_home.hpp"
#include "support/modes.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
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

TEST(Db, ANewDatabaseAndItsJournalFilesAreTheOwnersAlone) {
  ScopedUmask open_umask(0);
  TempDir d;
  const auto path = d.path() / "x.db";
  auto c = db::open(path);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(db::exec(c->get(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path.string() + suffix), 0600) << suffix;
}

// The POSIX locks this process holds on `path` as /proc/locks lists them
// (type and range), in listed order.
std::vector<std::string> own_posix_locks(const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return {};
  std::vector<std::string> out;
  std::istringstream lines(read_file("/proc/locks").value_or(""));
  const std::string inode = ":" + std::to_string(file.st_ino);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string n, kind, advisory, type, pid, dev, start, end;
    f >> n >> kind >> advisory >> type >> pid >> dev >> start >> end;
    if (kind == "POSIX" && pid == std::to_string(::getpid()) && dev.ends_with(inode))
      out.push_back(type + " " + start + " " + end);
  }
  return out;
}

// SQLite's locks are the process's: a descriptor of the file closed anywhere
// in the process drops every one of them, and other processes then write
// under a reader's feet.
TEST(Db, OpeningADatabaseAgainKeepsTheLocksOfTheConnectionsAlreadyOpen) {
  TempDir d;
  const auto path = d.path() / "x.db";
  auto first = db::open(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(db::exec(first->get(), "CREATE TABLE t(x); BEGIN; SELECT * FROM t;"));
  const auto held = own_posix_locks(path);
  ASSERT_FALSE(held.empty());
  { ASSERT_TRUE(db::open(path)); }
  EXPECT_EQ(own_posix_locks(path), held);
  ASSERT_TRUE(db::exec(first->get(), "COMMIT"));
}

TEST(Db, AnExistingDatabaseKeepsTheModeItHas) {
  TempDir d;
  const auto path = d.path() / "shared.db";
  write_file(path, "");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(db::open(path));
  EXPECT_EQ(mode_of(path), 0640);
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

TEST(Db, ColumnTypesNameTheStorageClass) {
  TempDir d;
  auto c = db::open(d.path() / "x.db");
  ASSERT_TRUE(c);
  auto sel = db::prepare(c->get(), "SELECT 1, 1.5, 'a', x'00', NULL", {});
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  const std::string_view want[] = {"Integer", "Real", "Text", "Blob", "Null"};
  for (int col = 0; col < 5; ++col) EXPECT_EQ(db::type_name(sel->column_type(col)), want[col]);
}

TEST(Db, ParamsBindInOrderAndExecuteCountsChanges) {
  TempDir d;
  auto c = db::open(d.path() / "x.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(db::exec(c->get(), "CREATE TABLE t(k TEXT, v INTEGER, n TEXT)"));
  for (std::int64_t v : {1, 2, 3}) {
    ASSERT_EQ(db::execute(c->get(), "INSERT INTO t VALUES (?1, ?2, ?3)", {"k", v, nullptr}), 1);
  }
  EXPECT_EQ(db::execute(c->get(), "UPDATE t SET n = ?2 WHERE v >= ?1", {std::int64_t{2}, "set"}), 2);
  EXPECT_EQ(db::query_int(c->get(), "SELECT COUNT(*) FROM t WHERE n = ?1 AND k = ?2", {"set", "k"}), 2);
  EXPECT_EQ(db::query_int(c->get(), "SELECT v FROM t WHERE k = ?1", {"none"}), 0);  // no row reads as 0
  auto bad = db::execute(c->get(), "INSERT INTO missing VALUES (?1)", {nullptr});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
}

TEST(Db, ImmediateCommitsWorkThatSucceedsAndRollsBackWorkThatFails) {
  TempDir d;
  auto c = db::open(d.path() / "x.db");
  ASSERT_TRUE(c);
  sqlite3* conn = c->get();
  ASSERT_TRUE(db::exec(conn, "CREATE TABLE t(v INTEGER)"));
  auto insert = [&](std::int64_t v) { return db::execute(conn, "INSERT INTO t VALUES (?1)", {v}); };
  auto kept = db::immediate(conn, [&]() -> std::expected<std::int64_t, db::Error> { return insert(1); });
  EXPECT_EQ(kept, 1);
  auto failed = db::immediate(conn, [&]() -> std::expected<void, db::Error> {
    if (auto r = insert(2); !r) return std::unexpected(r.error());
    return std::unexpected(db::Error{0, "refused"});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "refused");
  EXPECT_EQ(db::query_int(conn, "SELECT COUNT(*) FROM t", {}), 1);
  EXPECT_EQ(db::query_int(conn, "SELECT v FROM t", {}), 1);
}

TEST(Db, ImmediateTakesTheWriteLockBeforeTheWork) {
  TempDir d;
  ScopedEnv env("KIV_REGISTRY_BUSY_TIMEOUT_MS", "1");
  auto holder = db::open(d.path() / "x.db");
  auto c = db::open(d.path() / "x.db");
  ASSERT_TRUE(holder && c);
  ASSERT_TRUE(db::exec(holder->get(), "BEGIN IMMEDIATE"));
  bool ran = false;
  auto r = db::immediate(c->get(), [&]() -> std::expected<void, db::Error> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), SQLITE_BUSY);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(db::exec(holder->get(), "ROLLBACK"));
}

}  // namespace
}  // namespace kiv::test

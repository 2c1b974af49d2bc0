// SQLite connections of the node's databases (spools, notifications, the
// agents registry), all prepared the same way.
//
// Many processes open these files at once, so every connection gets a busy
// time-out (a writer waits for another writer instead of failing at once) and
// the write-ahead journal (readers and one writer do not block each other)
// right after it is opened, before its schema is made. A database that stays
// busy through the whole attempt budget is not an error: the connection keeps
// the journal mode the file already had.
//
// A Connection and its Statements are used by one thread at a time; SQL text
// is always fixed, values travel only as bound parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::db {

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
inline constexpr int kWalAttempts = 200;

// A failure of SQLite, or of preparing the file it lives in.
struct Error {
  int code = 0;  // the SQLite result code (extended where SQLite gives one); 0 when not an engine error
  std::string message;

  std::string text() const { return message; }
  // The primary result code (SQLITE_BUSY for SQLITE_BUSY_SNAPSHOT, ...).
  int primary() const { return code & 0xFF; }
};

// The error SQLite reports for `rc` on `conn` (which may be null).
Error error_of(sqlite3* conn, int rc);

struct CloseConnection {
  void operator()(sqlite3* c) const;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// KIV_REGISTRY_BUSY_TIMEOUT_MS when it is a decimal number of milliseconds
// (no blanks) other than 0; otherwise kDefaultBusyTimeout. Read on every call.
std::chrono::milliseconds registry_busy_timeout();
std::chrono::milliseconds busy_timeout_from(std::optional<std::string_view> value);

// Prepares an open connection: busy time-out, then the write-ahead journal,
// retried while the file is busy or locked (pause (i mod 10) + 5 ms after
// attempt i, kWalAttempts attempts in all).
std::expected<void, Error> open_sqlite(sqlite3* conn);

// Opens `path` read-write, creating the file 0600 when missing (its directory
// must exist; its journal files follow its mode), and prepares it with
// `open_sqlite`.
std::expected<Connection, Error> open(const std::filesystem::path& path);

// Runs SQL that takes no parameters and returns no rows needed by the caller.
std::expected<void, Error> exec(sqlite3* conn, const char* sql);

// The storage class of a value in a row.
enum class ColumnType { Integer, Real, Text, Blob, Null };
// "Integer", "Real", "Text", "Blob" or "Null", as read errors name them.
std::string_view type_name(ColumnType type);

// One prepared statement; finalised when destroyed.
class Statement {
 public:
  static std::expected<Statement, Error> prepare(sqlite3* conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  std::expected<void, Error> bind(int index, std::int64_t value);
  std::expected<void, Error> bind(int index, std::string_view text);
  std::expected<void, Error> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, Error> step();
  // Clears the last run so the statement can run again (bindings stay).
  void reset();

  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  bool column_is_null(int col) const;
  ColumnType column_type(int col) const;

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A value bound to a statement parameter. A text is copied when bound, so
// it need only live until the call that binds it returns.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// Prepares `sql` with `params` bound to ?1, ?2, ... in order.
std::expected<Statement, Error> prepare(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params);
// Runs a statement that returns no rows; the number of rows it changed.
std::expected<std::int64_t, Error> execute(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params);
// The first column of the first row a query returns; 0 when it returns none.
std::expected<std::int64_t, Error> query_int(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params);

// Runs `work` (returning a std::expected with Error) between "BEGIN
// IMMEDIATE" and "COMMIT". Taking the write lock before the first read is
// what keeps two read-then-write callers from acting on the same rows. A
// failed work is rolled back and its error returned (the rollback's error
// when that fails too); a failed commit is rolled back and its error returned.
template <class Work>
auto immediate(sqlite3* conn, Work&& work) -> decltype(work()) {
  if (auto b = exec(conn, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  auto r = work();
  if (r) {
    if (auto cm = exec(conn, "COMMIT"); !cm) {
      (void)exec(conn, "ROLLBACK");
      return std::unexpected(cm.error());
    }
    return r;
  }
  if (auto rb = exec(conn, "ROLLBACK"); !rb) return std::unexpected(rb.error());
  return r;
}

}  // namespace kiv::db

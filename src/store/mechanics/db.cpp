#include "store/mechanics/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"

namespace kiv::db {

Error error_of(sqlite3* conn, int rc) {
  if (conn != nullptr && sqlite3_errcode(conn) == rc)
    return Error{sqlite3_extended_errcode(conn), sqlite3_errmsg(conn)};
  return Error{rc, sqlite3_errstr(rc)};
}

void CloseConnection::operator()(sqlite3* c) const { sqlite3_close_v2(c); }

std::chrono::milliseconds busy_timeout_from(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kDefaultBusyTimeout;
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
  if (ec != std::errc() || p != value->data() + value->size() || ms == 0) return kDefaultBusyTimeout;
  return std::chrono::milliseconds(ms > INT_MAX ? INT_MAX : static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds registry_busy_timeout() {
  const char* v = std::getenv("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  return busy_timeout_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::expected<void, Error> open_sqlite(sqlite3* conn) {
  if (int rc = sqlite3_busy_timeout(conn, static_cast<int>(registry_busy_timeout().count())); rc != SQLITE_OK)
    return std::unexpected(error_of(conn, rc));
  for (int i = 0; i < kWalAttempts; ++i) {
    auto r = exec(conn, "PRAGMA main.journal_mode=WAL");
    if (r) return {};
    if (r.error().primary() != SQLITE_BUSY && r.error().primary() != SQLITE_LOCKED) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 + 5));
  }
  // Busy throughout: the file keeps the journal mode it has.
  return {};
}

std::expected<Connection, Error> open(const std::filesystem::path& path) {
  // SQLite makes a missing file 0644 less the umask. A file it has just made
  // is narrowed by path before anything is written, and SQLite gives the -wal
  // and -shm files the mode of the database. Never through a descriptor of our
  // own: closing it would drop the POSIX locks that SQLite holds on the file
  // for every other connection of this process.
  struct stat before {};
  const bool fresh = ::stat(path.c_str(), &before) != 0 && errno == ENOENT;
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    Error e = error_of(raw, rc);
    e.message = "open " + path.string() + ": " + e.message;
    return std::unexpected(e);
  }
  if (fresh) (void)::chmod(path.c_str(), fileio::kPrivateFileMode);
  sqlite3_extended_result_codes(raw, 1);
  if (auto r = open_sqlite(raw); !r) return std::unexpected(r.error());
  // Root acting for a user leaves the database usable by that user.
  for (const char* suffix : {"", "-wal", "-shm"}) homedir::hand_back(path.string() + suffix);
  return conn;
}

std::expected<void, Error> exec(sqlite3* conn, const char* sql) {
  // sqlite3_exec steps through every row, so pragmas that answer are fine.
  int rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(conn, rc));
  return {};
}

std::expected<Statement, Error> Statement::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(conn, rc));
  return Statement(conn, stmt);
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(error_of(conn_, rc));
  return {};
}

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text must stay a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_of(conn_, rc));
  return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(error_of(conn_, rc));
  return {};
}

std::expected<bool, Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(conn_, rc));
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  std::unreachable();
}

std::expected<Statement, Error> prepare(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params) {
  auto st = Statement::prepare(conn, sql);
  if (!st) return st;
  int index = 1;
  for (const Param& p : params) {
    auto b = std::visit(
        [&](const auto& v) -> std::expected<void, Error> {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>) {
            return st->bind_null(index);
          } else {
            return st->bind(index, v);
          }
        },
        p);
    if (!b) return std::unexpected(b.error());
    ++index;
  }
  return st;
}

std::expected<std::int64_t, Error> execute(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params) {
  auto st = prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  if (auto s = st->step(); !s) return std::unexpected(s.error());
  return sqlite3_changes64(conn);
}

std::expected<std::int64_t, Error> query_int(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params) {
  auto st = prepare(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->column_int64(0) : 0;
}

}  // namespace kiv::db

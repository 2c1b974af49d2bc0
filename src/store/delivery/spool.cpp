#include "store/delivery/spool.hpp"

#include <bit>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"

namespace kiv::spool {

namespace fs = std::filesystem;

namespace {

// The table as first created; the other nine columns come from the migrations,
// so every file, however old, ends up with the same sixteen columns. Each
// migration adds one column with a default that keeps older rows meaning what
// they meant; a failing one is a column that is already there.
// - `in_flight` and `taken_created` (the last two): a taker that prints what
//   it takes (the ready listener) holds its rows in flight until they are
//   written out; a take stamped with the taker's process creation time beside
//   its pid lets any later take tell that the taker is gone, even when its pid
//   has been reused, and give its rows back. Before them a taker killed between
//   its take and its print lost the rows. A held row keeps `delivered` = 1, so
//   every statement that means "pending" (and an older kiv reading this file)
//   leaves it alone; older rows read as not in flight.
constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kCreateWanSeen = "CREATE TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";
constexpr const char* kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN \"window\" TEXT NOT NULL DEFAULT 'default'",
    "ALTER TABLE messages ADD COLUMN channel TEXT NOT NULL DEFAULT 'any'",
    "ALTER TABLE messages ADD COLUMN ephemeral INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN taken_leg TEXT",
    "ALTER TABLE messages ADD COLUMN taken_sid TEXT",
    "ALTER TABLE messages ADD COLUMN taken_pid INTEGER",
    "ALTER TABLE messages ADD COLUMN taken_at_ms INTEGER",
    "ALTER TABLE messages ADD COLUMN in_flight INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN taken_created INTEGER",
};

// The layout a file has once every statement above has run, kept in the
// file's `user_version`. Raise it with every migration added; never lower it.
constexpr std::int64_t kSchemaVersion = std::size(kMigrations) + 1;

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, \"window\", channel, ephemeral) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kWanSeenInsert = "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";
constexpr std::string_view kWanSeenCount = "SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1";
// Rows in flight may have to be given back, so they make a take look.
constexpr std::string_view kAnyPending =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE delivered = 0 OR in_flight = 1)";
constexpr std::string_view kMarkClaimed =
    "UPDATE messages SET delivered = 1, taken_leg = ?2, taken_sid = ?3, taken_pid = ?4, taken_at_ms = ?5 WHERE id = ?1";
constexpr std::string_view kMarkHeld =
    "UPDATE messages SET delivered = 1, in_flight = 1, taken_leg = ?2, taken_sid = ?3, taken_pid = ?4, "
    "taken_at_ms = ?5, taken_created = ?6 WHERE id = ?1";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kConfirmHeld =
    "UPDATE messages SET in_flight = 0 WHERE id = ?1 AND in_flight = 1 AND taken_pid = ?2 AND taken_created IS ?3";
constexpr std::string_view kRelease =
    "UPDATE messages SET delivered = 0, in_flight = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = NULL, "
    "taken_at_ms = NULL, taken_created = NULL WHERE id = ?1";
constexpr std::string_view kInFlight = "SELECT id, taken_pid, taken_created FROM messages WHERE in_flight = 1";
constexpr std::string_view kReadyQuery =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kIdleWindowQuery =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" = 'default' ORDER BY id ASC";
constexpr std::string_view kActiveWindowQuery =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" != 'idle_only' ORDER BY id ASC";
constexpr std::string_view kFirstQuery =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kRewrite = "UPDATE messages SET body = ?2 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kPurgeExpired = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kPurgeEphemeral = "DELETE FROM messages WHERE delivered = 0 AND deferred = 0 AND ephemeral = 1";
constexpr std::string_view kDropFrom = "DELETE FROM messages WHERE delivered = 0 AND from_id = ?1";
constexpr std::string_view kCountLive =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kCountReadyLive =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kAudit =
    "SELECT id, from_id, delivered, taken_leg, taken_sid, taken_pid, taken_at_ms, in_flight, taken_created "
    "FROM messages ORDER BY id ASC";

// Time since the Unix epoch; a clock before 1970 is a fault the spool cannot
// work around (row ages and expiry would be meaningless).
std::chrono::system_clock::duration since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) throw std::runtime_error("system clock before UNIX epoch");
  return d;
}
std::int64_t now_secs() { return std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count(); }
std::int64_t now_ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch()).count(); }

std::expected<void, Error> insert_message(sqlite3* c, std::string_view from, std::string_view body,
                                          std::string_view window, std::string_view channel, bool ephemeral) {
  const std::int64_t deferred = window == kWindowActiveOnly ? 1 : 0;
  auto r = db::execute(c, kInsert,
                       {from, body, now_secs(), std::int64_t{0}, deferred, window, channel, std::int64_t{ephemeral}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, Error> purge_expired(sqlite3* c) {
  auto r = db::execute(c, kPurgeExpired, {now_secs()});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<std::string> opt_text(const db::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_text(col);
}
std::optional<std::int64_t> opt_int(const db::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_int64(col);
}
db::Param opt_param(const std::optional<std::int64_t>& v) { return v ? db::Param(*v) : db::Param(nullptr); }

// A process's creation time as the column keeps it (SQLite integers are
// signed; the value is only compared for equality); none when unreadable.
std::optional<std::int64_t> created_of(std::uint32_t pid) {
  return proc::creation_time(pid).transform([](std::uint64_t t) { return std::bit_cast<std::int64_t>(t); });
}

// Whether the process that holds rows in flight is gone: no live process has
// its id, or the one that has it is a later one (another creation time). A
// process that cannot be asked about counts as there; a row that names no
// holder has nobody to wait for. Answered once per holder for one pass.
class HolderCheck {
 public:
  bool gone(std::optional<std::int64_t> pid, std::optional<std::int64_t> created) {
    auto [it, fresh] = seen_.try_emplace({pid, created}, false);
    if (fresh) it->second = ask(pid, created);
    return it->second;
  }

 private:
  static bool ask(std::optional<std::int64_t> pid, std::optional<std::int64_t> created) {
    if (!pid) return true;
    // The column is a plain integer; only its low 32 bits are a process id.
    const proc::Identity now = proc::process_identity(static_cast<proc::Pid>(*pid));
    if (now.kind == proc::Identity::Kind::Gone) return true;
    return now.kind == proc::Identity::Kind::Alive && created && std::bit_cast<std::uint64_t>(*created) != now.created;
  }
  std::map<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>, bool> seen_;
};

// Gives back every row held in flight by a process that is gone: pending
// again under its id, claim cleared. Runs inside the caller's transaction.
std::expected<void, Error> give_back_orphans(sqlite3* c) {
  std::vector<std::int64_t> orphans;
  {
    auto st = db::prepare(c, kInFlight, {});
    if (!st) return std::unexpected(st.error());
    HolderCheck holders;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (holders.gone(opt_int(*st, 1), opt_int(*st, 2))) orphans.push_back(st->column_int64(0));
    }
  }
  for (std::int64_t id : orphans) {
    if (auto r = db::execute(c, kRelease, {id}); !r) return std::unexpected(r.error());
  }
  return {};
}

// A take that holds its rows in flight also records its taker's creation time.
struct Hold {
  std::optional<std::int64_t> created;
};

std::expected<void, Error> mark_taken(sqlite3* c, std::int64_t id, const std::optional<SpoolClaim>& claim,
                                      const std::optional<Hold>& hold) {
  std::expected<std::int64_t, Error> r;
  if (claim) {
    const db::Param sid = claim->sid ? db::Param(std::string_view(*claim->sid)) : db::Param(nullptr);
    const db::Param pid = claim->pid ? db::Param(std::int64_t{*claim->pid}) : db::Param(nullptr);
    r = hold ? db::execute(c, kMarkHeld, {id, leg_name(claim->leg), sid, pid, claim->at_ms, opt_param(hold->created)})
             : db::execute(c, kMarkClaimed, {id, leg_name(claim->leg), sid, pid, claim->at_ms});
  } else {
    r = db::execute(c, kMarkDelivered, {id});
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

// The one way messages are taken: rows held by a taker that is gone are given
// back first, then every row `query` selects is marked taken (or held, with a
// `hold`), all inside one immediate transaction. Polling a spool with nothing
// pending or in flight never takes the write lock.
std::expected<std::vector<MessageRow>, Error> take_pending(sqlite3* c, std::string_view query,
                                                           const std::optional<SpoolClaim>& claim,
                                                           const std::optional<Hold>& hold) {
  auto any = db::query_int(c, kAnyPending, {});
  if (!any) return std::unexpected(any.error());
  if (*any == 0) return std::vector<MessageRow>{};
  return db::immediate(c, [&]() -> std::expected<std::vector<MessageRow>, Error> {
    if (auto g = give_back_orphans(c); !g) return std::unexpected(g.error());
    std::vector<MessageRow> rows;
    {
      auto st = db::prepare(c, query, {});
      if (!st) return std::unexpected(st.error());
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        rows.push_back({st->column_int64(0), st->column_text(1), st->column_text(2)});
      }
    }
    for (const MessageRow& row : rows) {
      if (auto m = mark_taken(c, row.id, claim, hold); !m) return std::unexpected(m.error());
    }
    return rows;
  });
}

// Opens the spool, purges expired rows, and takes with `query`.
std::expected<std::vector<MessageRow>, Error> drain(const fs::path& perch_dir, std::string_view query,
                                                    const std::optional<SpoolClaim>& claim,
                                                    const std::optional<Hold>& hold = std::nullopt) {
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  if (auto p = purge_expired(conn->get()); !p) return std::unexpected(p.error());
  return take_pending(conn->get(), query, claim, hold);
}

std::expected<std::vector<Message>, Error> without_ids(std::expected<std::vector<MessageRow>, Error> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Message> out;
  out.reserve(rows->size());
  for (MessageRow& r : *rows) out.push_back({std::move(r.from), std::move(r.body)});
  return out;
}

// Runs `step` (one statement) for each id, in order, inside one immediate
// transaction; an empty list touches nothing.
template <class Step>
std::expected<void, Error> update_each(const fs::path& perch_dir, std::span<const std::int64_t> ids, Step&& step) {
  if (ids.empty()) return {};
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* c = conn->get();
  return db::immediate(c, [&]() -> std::expected<void, Error> {
    for (std::int64_t id : ids) {
      if (auto r = step(c, id); !r) return std::unexpected(r.error());
    }
    return {};
  });
}
// The step that runs `sql` with the id as its only parameter.
auto by_id(std::string_view sql) {
  return [sql](sqlite3* c, std::int64_t id) { return db::execute(c, sql, {id}); };
}

// Opens the spool and runs one statement; the number of rows it changed.
std::expected<std::int64_t, Error> change(const fs::path& perch_dir, std::string_view sql,
                                          std::initializer_list<db::Param> params) {
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  return db::execute(conn->get(), sql, params);
}

// Opens the spool and reads one number.
std::expected<std::int64_t, Error> count(const fs::path& perch_dir, std::string_view sql,
                                         std::initializer_list<db::Param> params) {
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  return db::query_int(conn->get(), sql, params);
}

// The perch directories whose marker failure this process has reported.
std::mutex reported_mu;
std::set<fs::path> reported_dirs;  // guarded by reported_mu

std::string_view io_kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

}  // namespace

std::string_view leg_name(SpoolLeg leg) {
  switch (leg) {
    case SpoolLeg::RelayBacklog: return "relay-backlog";
    case SpoolLeg::HookPoll: return "hook-poll";
    case SpoolLeg::IdleInject: return "idle-inject";
    case SpoolLeg::NativeInject: return "native-inject";
    case SpoolLeg::Psyche: return "psyche";
  }
  std::unreachable();
}

SpoolClaim SpoolClaim::make(SpoolLeg leg, std::optional<std::string> sid, std::optional<std::uint32_t> pid) {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ms = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return SpoolClaim{leg, std::move(sid), pid, ms};
}

std::expected<db::Connection, Error> open_spool(const fs::path& perch_dir) {
  if (auto made = homedir::create_dirs(perch_dir); !made) return std::unexpected(Error{0, made.error().text()});
  auto conn = db::open(perch_dir / kSpoolFile);
  if (!conn) return conn;
  sqlite3* c = conn->get();
  // A sender told "queued" must find its message after a power loss, not only
  // after a crash of this process: every commit reaches the disk. Said here
  // rather than left to SQLite's build default.
  if (auto r = db::exec(c, "PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
  // A file already brought up to this layout (or a later one) needs nothing:
  // one read instead of two creates and every migration on each open.
  if (auto v = db::query_int(c, "PRAGMA user_version", {}); v && *v >= kSchemaVersion) return conn;
  if (auto r = db::exec(c, kCreateMessages); !r) return std::unexpected(r.error());
  // A column that already exists is the usual failure; none of them matters.
  for (const char* m : kMigrations) (void)db::exec(c, m);
  if (auto r = db::exec(c, kCreateWanSeen); !r) return std::unexpected(r.error());
  // Recorded only once the layout is whole; a process that raced this one to
  // it has written the same number.
  (void)db::exec(c, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  return conn;
}

void touch_has_messages(const fs::path& perch_dir) {
  auto touched = fileio::write_file(perch_dir / kMarkerFile, "");
  if (touched) return;
  {
    std::lock_guard lock(reported_mu);
    if (!reported_dirs.insert(perch_dir).second) return;
  }
  emit::emit_line("SPOOL_SENTINEL_CREATE_FAIL:" + perch_dir.string() + ": .has-messages create failed (" +
                  std::string(io_kind_name(touched.error().err)) + ": " + touched.error().reason +
                  ") — the drain-hint sentinel is stale; the spool row IS committed and delivery is unaffected, "
                  "but a hint-driven listener may not see it (check read-only attrib / share-lock)");
}

std::expected<void, Error> enqueue_with(const fs::path& perch_dir, std::string_view from, std::string_view body,
                                        std::string_view window, std::string_view channel, bool ephemeral) {
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = insert_message(conn->get(), from, body, window, channel, ephemeral); !r) return r;
  conn->reset();  // the row is committed before the hint appears
  touch_has_messages(perch_dir);
  return {};
}

std::expected<void, Error> enqueue(const fs::path& perch_dir, std::string_view from, std::string_view body) {
  return enqueue_with(perch_dir, from, body, kWindowDefault, kChannelAny, false);
}

std::expected<void, Error> enqueue_active_only(const fs::path& perch_dir, std::string_view from,
                                               std::string_view body) {
  return enqueue_with(perch_dir, from, body, kWindowActiveOnly, kChannelAny, false);
}

std::expected<bool, Error> enqueue_wan_once(const fs::path& perch_dir, std::string_view from, std::string_view body,
                                            std::string_view op_id) {
  const std::int64_t at_ms = now_ms();
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* c = conn->get();
  auto spooled = db::immediate(c, [&]() -> std::expected<bool, Error> {
    auto seen = db::execute(c, kWanSeenInsert, {op_id, at_ms});
    if (!seen) return std::unexpected(seen.error());
    if (*seen == 0) return false;
    if (auto r = insert_message(c, from, body, kWindowDefault, kChannelAny, false); !r)
      return std::unexpected(r.error());
    return true;
  });
  conn->reset();
  if (spooled && *spooled) touch_has_messages(perch_dir);
  return spooled;
}

std::expected<bool, Error> wan_seen_count(const fs::path& perch_dir, std::string_view op_id) {
  auto n = count(perch_dir, kWanSeenCount, {op_id});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<bool, Error> wan_seen_insert(const fs::path& perch_dir, std::string_view op_id) {
  const std::int64_t at_ms = now_ms();
  auto n = change(perch_dir, kWanSeenInsert, {op_id, at_ms});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<std::vector<Message>, Error> pending_ready(const fs::path& perch_dir,
                                                         const std::optional<SpoolClaim>& claim) {
  return without_ids(drain(perch_dir, kReadyQuery, claim));
}

std::expected<std::vector<MessageRow>, Error> pending_ready_rows(const fs::path& perch_dir,
                                                                 const std::optional<SpoolClaim>& claim) {
  return drain(perch_dir, kReadyQuery, claim);
}

std::expected<std::vector<MessageRow>, Error> hold_ready_rows(const fs::path& perch_dir, const SpoolClaim& claim) {
  std::optional<Hold> hold;
  if (claim.pid) hold = Hold{created_of(*claim.pid)};
  return drain(perch_dir, kReadyQuery, claim, hold);
}

std::expected<void, Error> confirm_held(const fs::path& perch_dir, std::uint32_t pid,
                                        std::span<const std::int64_t> ids) {
  const std::optional<std::int64_t> created = created_of(pid);
  return update_each(perch_dir, ids, [&](sqlite3* c, std::int64_t id) {
    return db::execute(c, kConfirmHeld, {id, std::int64_t{pid}, opt_param(created)});
  });
}

std::expected<std::vector<Message>, Error> pending_for_window(const fs::path& perch_dir, bool active,
                                                              const std::optional<SpoolClaim>& claim) {
  return without_ids(drain(perch_dir, active ? kActiveWindowQuery : kIdleWindowQuery, claim));
}

std::expected<std::optional<Message>, Error> first_pending(const fs::path& perch_dir,
                                                           const std::optional<SpoolClaim>& claim) {
  auto rows = without_ids(drain(perch_dir, kFirstQuery, claim));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

std::expected<std::vector<TimedRow>, Error> pending_with_times(const fs::path& perch_dir) {
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* c = conn->get();
  if (auto p = purge_expired(c); !p) return std::unexpected(p.error());
  auto st = db::prepare(c, kPeek, {});
  if (!st) return std::unexpected(st.error());
  std::vector<TimedRow> rows;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back({st->column_int64(0), st->column_text(1), st->column_text(2), st->column_int64(3)});
  }
}

std::expected<bool, Error> rewrite_body(const fs::path& perch_dir, std::int64_t id, std::string_view body) {
  auto n = change(perch_dir, kRewrite, {id, body});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

std::expected<void, Error> mark_delivered(const fs::path& perch_dir, std::span<const std::int64_t> ids) {
  return update_each(perch_dir, ids, by_id(kMarkDelivered));
}

std::expected<void, Error> release_claim(const fs::path& perch_dir, std::span<const std::int64_t> ids) {
  return update_each(perch_dir, ids, by_id(kRelease));
}

std::expected<std::int64_t, Error> drop_pending_from(const fs::path& perch_dir, std::string_view from) {
  return change(perch_dir, kDropFrom, {from});
}

std::expected<std::int64_t, Error> purge_ephemeral(const fs::path& perch_dir) {
  return change(perch_dir, kPurgeEphemeral, {});
}

std::expected<std::int64_t, Error> count_pending_live(const fs::path& perch_dir) {
  return count(perch_dir, kCountLive, {now_secs()});
}

std::expected<std::int64_t, Error> count_pending_ready_live(const fs::path& perch_dir) {
  return count(perch_dir, kCountReadyLive, {now_secs()});
}

std::expected<std::vector<SpoolAuditRow>, Error> audit_rows(const fs::path& perch_dir) {
  auto conn = open_spool(perch_dir);
  if (!conn) return std::unexpected(conn.error());
  auto st = db::prepare(conn->get(), kAudit, {});
  if (!st) return std::unexpected(st.error());
  std::vector<SpoolAuditRow> rows;
  HolderCheck holders;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    SpoolAuditRow r;
    r.id = st->column_int64(0);
    r.from = st->column_text(1);
    // A row held in flight by a taker that is gone goes to the next take: it
    // reads as pending, with the claim of the taker that dropped it.
    const bool orphaned = st->column_int64(7) != 0 && holders.gone(opt_int(*st, 5), opt_int(*st, 8));
    r.delivered = st->column_int64(2) != 0 && !orphaned;
    r.taken_leg = opt_text(*st, 3);
    r.taken_sid = opt_text(*st, 4);
    // The column is a plain integer; only its low 32 bits are a process id.
    r.taken_pid = opt_int(*st, 5).transform([](std::int64_t v) { return static_cast<std::uint32_t>(v); });
    r.taken_at_ms = opt_int(*st, 6);
    rows.push_back(std::move(r));
  }
}

}  // namespace kiv::spool

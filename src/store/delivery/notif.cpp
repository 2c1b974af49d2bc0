#include "store/delivery/notif.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "platform/homedir.hpp"
#include "store/node/perch.hpp"

namespace kiv::notif {

namespace fs = std::filesystem;

namespace {

// The table as first created; the four later columns come from the
// migrations, so every file ends up with the same thirteen columns.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0, "
    "seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kMigrations[] = {
    "ALTER TABLE notifs ADD COLUMN scope TEXT NOT NULL DEFAULT 'subnet'",
    "ALTER TABLE notifs ADD COLUMN coalesce_key TEXT",
    "ALTER TABLE notifs ADD COLUMN expires_ms INTEGER",
    "ALTER TABLE notifs ADD COLUMN to_id TEXT",
};

// Every query reads these columns in this order (see read_row).
constexpr std::string_view kGet =
    "SELECT notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, scope, "
    "coalesce_key, expires_ms, to_id FROM notifs WHERE notif_id = ?1";
constexpr std::string_view kListUndismissed =
    "SELECT notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, scope, "
    "coalesce_key, expires_ms, to_id FROM notifs WHERE subnet = ?1 AND dismissed = 0 "
    "ORDER BY created_ms ASC, notif_id ASC";
constexpr std::string_view kListAll =
    "SELECT notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, scope, "
    "coalesce_key, expires_ms, to_id FROM notifs WHERE subnet = ?1 ORDER BY created_ms ASC, notif_id ASC";
constexpr std::string_view kInsert =
    "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, "
    "scope, coalesce_key, expires_ms, to_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kCoalesce =
    "UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND scope = ?1 AND subnet = ?2 AND kind = ?3 "
    "AND coalesce_key = ?4";
constexpr std::string_view kDismiss = "UPDATE notifs SET dismissed = 1 WHERE notif_id = ?1 AND dismissed = 0";
constexpr std::string_view kDismissCoalesced =
    "UPDATE notifs SET dismissed = 1 WHERE subnet = ?1 AND dismissed = 0 AND coalesce_key = ?2";
constexpr std::string_view kDismissUpdatePrompts =
    "UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND from_id = 'kiv-update' "
    "AND kind IN ('consent', 'rollback')";
constexpr std::string_view kExpireDue =
    "UPDATE notifs SET dismissed = 1 WHERE subnet = ?1 AND dismissed = 0 AND expires_ms IS NOT NULL "
    "AND expires_ms <= ?2";
constexpr std::string_view kMarkSurfaced =
    "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2";
constexpr std::string_view kWriteSeen = "UPDATE notifs SET seen = ?2 WHERE notif_id = ?1";
constexpr std::string_view kWriteState =
    "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4 WHERE notif_id = ?1";

// The storage class each column must hold, in the order every query reads
// them; a NULL is allowed only in the optional ones.
struct Column {
  std::string_view name;
  db::ColumnType type;
  bool optional = false;
};
constexpr auto kText = db::ColumnType::Text;
constexpr auto kInteger = db::ColumnType::Integer;
constexpr Column kColumns[] = {
    {"notif_id", kText},
    {"subnet", kText},
    {"kind", kText},
    {"from_id", kText},
    {"body", kText},
    {"created_ms", kInteger},
    {"dismissed", kInteger},
    {"seen", kText},
    {"last_surfaced_ms", kInteger},
    {"scope", kText},
    {"coalesce_key", kText, true},
    {"expires_ms", kInteger, true},
    {"to_id", kText, true},
};

db::Param opt_param(const std::optional<std::string>& v) {
  return v ? db::Param(std::string_view(*v)) : db::Param(nullptr);
}
db::Param opt_param(const std::optional<std::uint64_t>& v) {
  return v ? db::Param(static_cast<std::int64_t>(*v)) : db::Param(nullptr);
}

std::string_view scope_text(NotifScope s) { return s == NotifScope::Node ? "node" : "subnet"; }

std::uint64_t now_ms_or_zero() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The compact JSON array of the viewers in ascending byte order.
std::string encode_seen_set(const std::vector<std::string>& seen) {
  std::set<std::string> sorted(seen.begin(), seen.end());
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const std::string& v : sorted) arr.push_back(v);
  return json::write_compact(arr);
}

// Any JSON array of strings, sorted and without repeats; anything else is
// the empty set.
std::vector<std::string> parse_seen_set(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return {};
  const auto* arr = v->get<json::Array>();
  if (arr == nullptr) return {};
  std::set<std::string> out;
  for (const json::Value& e : *arr) {
    const auto* s = e.get<std::string>();
    if (s == nullptr) return {};
    out.insert(*s);
  }
  return {out.begin(), out.end()};
}

std::expected<NotifRow, Error> read_row(const db::Statement& st) {
  for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
    const Column& want = kColumns[col];
    const db::ColumnType have = st.column_type(col);
    if (have != want.type && !(want.optional && have == db::ColumnType::Null)) {
      return std::unexpected(Error{0, "Invalid column type " + std::string(db::type_name(have)) + " at index: " +
                                          std::to_string(col) + ", name: " + std::string(want.name)});
    }
  }
  NotifRow r;
  r.notif_id = st.column_text(0);
  r.subnet = st.column_text(1);
  r.kind = st.column_text(2);
  r.from_id = st.column_text(3);
  r.body = st.column_text(4);
  r.created_ms = static_cast<std::uint64_t>(st.column_int64(5));
  r.dismissed = st.column_int64(6) != 0;
  r.seen = parse_seen_set(st.column_text(7));
  r.last_surfaced_ms = static_cast<std::uint64_t>(st.column_int64(8));
  r.scope = st.column_text(9) == "node" ? NotifScope::Node : NotifScope::Subnet;
  if (!st.column_is_null(10)) r.coalesce_key = st.column_text(10);
  if (!st.column_is_null(11)) r.expires_ms = static_cast<std::uint64_t>(st.column_int64(11));
  if (!st.column_is_null(12)) r.to_id = st.column_text(12);
  return r;
}

// Every row of a listing query with `subnet` bound; one bad row fails it.
std::expected<std::vector<NotifRow>, Error> select_rows(sqlite3* c, std::string_view sql, std::string_view subnet) {
  auto st = db::prepare(c, sql, {subnet});
  if (!st) return std::unexpected(st.error());
  std::vector<NotifRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = read_row(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

std::expected<void, Error> insert_row(sqlite3* c, const NotifRow& r) {
  const std::string seen = encode_seen_set(r.seen);
  auto n = db::execute(c, kInsert,
                   {r.notif_id, r.subnet, r.kind, r.from_id, r.body, static_cast<std::int64_t>(r.created_ms),
                    std::int64_t{r.dismissed}, seen, static_cast<std::int64_t>(r.last_surfaced_ms),
                    scope_text(r.scope), opt_param(r.coalesce_key), opt_param(r.expires_ms), opt_param(r.to_id)});
  if (!n) return std::unexpected(n.error());
  return {};
}

bool coalesce_key_ok(std::string_view key) {
  const std::size_t colon = key.find(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < key.size();
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::expected<NotifRow, Error> post_notif_tx(sqlite3* c, std::string_view origin, epoch::EpochCounter& epoch,
                                             std::string_view subnet, std::string_view kind,
                                             std::string_view from_id, std::optional<std::string_view> to_id,
                                             std::string_view body, NotifScope scope,
                                             std::optional<std::string_view> coalesce_key,
                                             std::optional<std::uint64_t> expires_ms) {
  if (coalesce_key && !coalesce_key_ok(*coalesce_key)) return std::unexpected(Error{0, std::string(kCoalesceKeyRefusal)});
  auto n = epoch::bump_epoch(epoch);
  if (!n) return std::unexpected(Error{0, n.error().text()});
  NotifRow row;
  row.notif_id = std::string(origin) + ":" + std::to_string(*n);
  row.subnet = subnet;
  row.kind = kind;
  row.from_id = from_id;
  row.to_id = owned(to_id);
  row.body = body;
  row.created_ms = now_ms_or_zero();
  row.scope = scope;
  row.coalesce_key = owned(coalesce_key);
  row.expires_ms = expires_ms;
  auto done = db::immediate(c, [&]() -> std::expected<void, Error> {
    if (row.coalesce_key) {
      auto d = db::execute(c, kCoalesce, {scope_text(row.scope), row.subnet, row.kind, *row.coalesce_key});
      if (!d) return std::unexpected(d.error());
    }
    return insert_row(c, row);
  });
  if (!done) return std::unexpected(done.error());
  return row;
}

}  // namespace

std::expected<db::Connection, Error> migrate_notifs(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = homedir::create_dirs(path.parent_path()); !made)
      return std::unexpected(Error{0, made.error().text()});
  }
  auto conn = db::open(path);
  if (!conn) return conn;
  sqlite3* c = conn->get();
  if (auto r = db::exec(c, kCreateTable); !r) return std::unexpected(r.error());
  // A column that already exists is the usual failure; none of them matters.
  for (const char* m : kMigrations) (void)db::exec(c, m);
  return conn;
}

std::expected<db::Connection, Error> open_notifs() { return migrate_notifs(perch::notifs_db_path()); }

std::expected<NotifRow, Error> post_notif(sqlite3* conn, std::string_view origin, epoch::EpochCounter& epoch,
                                          std::string_view subnet, std::string_view kind, std::string_view from_id,
                                          std::string_view body, NotifScope scope,
                                          std::optional<std::string_view> coalesce_key,
                                          std::optional<std::uint64_t> expires_ms) {
  return post_notif_tx(conn, origin, epoch, subnet, kind, from_id, std::nullopt, body, scope, coalesce_key,
                       expires_ms);
}

std::expected<NotifRow, Error> post_notif_full(sqlite3* conn, std::string_view origin, epoch::EpochCounter& epoch,
                                               std::string_view subnet, std::string_view kind,
                                               std::string_view from_id, std::optional<std::string_view> to_id,
                                               std::string_view body, NotifScope scope,
                                               std::optional<std::string_view> coalesce_key,
                                               std::optional<std::uint64_t> expires_ms) {
  return post_notif_tx(conn, origin, epoch, subnet, kind, from_id, to_id, body, scope, coalesce_key, expires_ms);
}

std::expected<std::vector<NotifRow>, Error> list_undismissed(sqlite3* conn, std::string_view subnet) {
  return select_rows(conn, kListUndismissed, subnet);
}

std::expected<std::vector<NotifRow>, Error> list_for_subnet(sqlite3* conn, std::string_view subnet) {
  return select_rows(conn, kListAll, subnet);
}

std::expected<std::optional<NotifRow>, Error> get_notif(sqlite3* conn, std::string_view notif_id) {
  auto st = db::prepare(conn, kGet, {notif_id});
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  auto row = read_row(*st);
  if (!row) return std::unexpected(row.error());
  return std::move(*row);
}

std::expected<bool, Error> dismiss_notif(sqlite3* conn, std::string_view notif_id) {
  auto n = db::execute(conn, kDismiss, {notif_id});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<std::int64_t, Error> dismiss_coalesced(sqlite3* conn, std::string_view subnet,
                                                     std::string_view coalesce_key) {
  return db::execute(conn, kDismissCoalesced, {subnet, coalesce_key});
}

std::expected<std::int64_t, Error> dismiss_update_prompts(sqlite3* conn) {
  return db::execute(conn, kDismissUpdatePrompts, {});
}

std::expected<std::int64_t, Error> expire_due(sqlite3* conn, std::string_view subnet, std::int64_t now_ms) {
  return db::execute(conn, kExpireDue, {subnet, now_ms});
}

std::expected<bool, Error> mark_surfaced(sqlite3* conn, std::string_view notif_id, std::int64_t now_ms) {
  auto n = db::execute(conn, kMarkSurfaced, {notif_id, now_ms});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<bool, Error> mark_seen(sqlite3* conn, std::string_view notif_id, std::string_view viewer) {
  return db::immediate(conn, [&]() -> std::expected<bool, Error> {
    auto row = get_notif(conn, notif_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    std::vector<std::string>& seen = (*row)->seen;
    if (std::find(seen.begin(), seen.end(), viewer) != seen.end()) return false;
    seen.emplace_back(viewer);
    auto w = db::execute(conn, kWriteSeen, {notif_id, encode_seen_set(seen)});
    if (!w) return std::unexpected(w.error());
    return true;
  });
}

std::expected<NotifApplyOutcome, Error> apply_row_state(sqlite3* conn, const NotifRow& incoming) {
  return db::immediate(conn, [&]() -> std::expected<NotifApplyOutcome, Error> {
    auto stored = get_notif(conn, incoming.notif_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) {
      if (auto r = insert_row(conn, incoming); !r) return std::unexpected(r.error());
      return NotifApplyOutcome::Inserted;
    }
    const NotifRow& have = **stored;
    std::set<std::string> seen(have.seen.begin(), have.seen.end());
    seen.insert(incoming.seen.begin(), incoming.seen.end());
    const std::vector<std::string> merged_seen(seen.begin(), seen.end());
    const bool dismissed = have.dismissed || incoming.dismissed;
    const std::uint64_t surfaced = std::max(have.last_surfaced_ms, incoming.last_surfaced_ms);
    if (dismissed == have.dismissed && merged_seen == have.seen && surfaced == have.last_surfaced_ms)
      return NotifApplyOutcome::Unchanged;
    auto w = db::execute(conn, kWriteState,
                     {incoming.notif_id, std::int64_t{dismissed}, encode_seen_set(merged_seen),
                      static_cast<std::int64_t>(surfaced)});
    if (!w) return std::unexpected(w.error());
    return NotifApplyOutcome::Updated;
  });
}

bool notif_row_live(sqlite3* conn, std::string_view notif_id, std::uint64_t drain_ms) {
  if (conn == nullptr) return false;
  auto row = get_notif(conn, notif_id);
  if (!row || !*row) return false;
  const NotifRow& r = **row;
  if (r.dismissed) return false;
  return !(r.expires_ms && *r.expires_ms <= drain_ms);
}

}  // namespace kiv::notif

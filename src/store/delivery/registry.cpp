#include "store/delivery/registry.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "platform/homedir.hpp"
#include "store/endpoint/info.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
constexpr std::string_view kInsert = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents";

// A pid column that reads back as an unsigned 32-bit process id.
std::optional<std::uint32_t> pid_of(const db::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  const std::int64_t v = st.column_int64(col);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The first column of the row of `id`, read by `get`; none on any failure.
template <class T, class Get>
std::optional<T> query_one(sqlite3* conn, std::string_view sql, std::string_view id, Get get) {
  auto st = db::prepare(conn, sql, {id});
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return get(*st);
}

template <class T, class Get>
std::optional<T> query_one(std::string_view sql, std::string_view id, const fs::path& root, Get get) {
  auto conn = migrate_registry(root);
  if (!conn) return std::nullopt;
  return query_one<T>(conn->get(), sql, id, get);
}

std::optional<std::string> address_of(const db::Statement& st) {
  if (st.column_is_null(0)) return std::nullopt;
  return st.column_text(0);
}

std::expected<void, db::Error> prune_dead_in(sqlite3* conn, const fs::path& root) {
  std::vector<std::string> dead;
  {
    auto st = db::prepare(conn, kSelectAll, {});
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const auto pid = pid_of(*st, 1);
      if (st->column_is_null(0) || !pid) continue;
      std::string id = st->column_text(0);
      if (!info::endpoint_is_live(id, *pid, root)) dead.push_back(std::move(id));
    }
  }
  for (const auto& id : dead) {
    if (auto r = db::execute(conn, kDelete, {id}); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::expected<db::Connection, db::Error> migrate_registry(const fs::path& root) {
  (void)homedir::create_dirs(root);  // a failure shows as the open's own error
  auto conn = db::open(root / kRegistryFile);
  if (!conn) return conn;
  if (auto r = db::exec(conn->get(), kCreateTable); !r) return std::unexpected(r.error());
  return conn;
}

std::expected<void, db::Error> register_agent(std::string_view id, std::string_view address, std::uint32_t pid,
                                              const fs::path& root) {
  auto conn = migrate_registry(root);
  if (!conn) return std::unexpected(conn.error());
  auto r = db::execute(conn->get(), kInsert, {id, address, std::int64_t{pid}, started_text()});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, db::Error> register_current_process(std::string_view id, std::string_view address,
                                                        const fs::path& root) {
  return register_agent(id, address, static_cast<std::uint32_t>(::getpid()), root);
}

std::optional<std::string> agent_address(std::string_view id, const fs::path& root) {
  return query_one<std::string>(kSelectAddress, id, root, address_of);
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const fs::path& root) {
  return query_one<std::uint32_t>(kSelectPid, id, root, [](const db::Statement& st) { return pid_of(st, 0); });
}

std::optional<std::string> lookup_agent_address(std::string_view id, const fs::path& root) {
  // One connection for both steps: each open of the registry is costly.
  auto conn = migrate_registry(root);
  if (!conn) return std::nullopt;
  (void)prune_dead_in(conn->get(), root);
  return query_one<std::string>(conn->get(), kSelectAddress, id, address_of);
}

std::expected<void, db::Error> remove_agent(std::string_view id, const fs::path& root) {
  auto conn = migrate_registry(root);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = db::execute(conn->get(), kDelete, {id}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, db::Error> prune_dead_agents(const fs::path& root) {
  auto conn = migrate_registry(root);
  if (!conn) return std::unexpected(conn.error());
  return prune_dead_in(conn->get(), root);
}

std::uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::string started_text() { return std::to_string(now_secs()); }

}  // namespace kiv::registry

#include "store/delivery/registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"

namespace kiv::registry {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

struct Home {
  TempDir tmp;
  fs::path root = tmp.path() / "verodi";
  void record(const std::string& id, const std::string& text) const {
    fs::create_directories(root / id);
    write_file(root / id / "info.json", text);
  }
  // Runs SQL straight on the database, as another program might have written it.
  void raw(const char* sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root / ".registry").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

TEST(Registry, FirstUseCreatesRootAndTable) {
  Home h;
  EXPECT_EQ(agent_address("a", h.root), std::nullopt);
  EXPECT_TRUE(fs::exists(h.root / ".registry"));
}

TEST(Registry, RegisterReplacesWholeRow) {
  Home h;
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", 11, h.root));
  ASSERT_TRUE(register_agent("a", "127.0.0.1:2000", 22, h.root));
  EXPECT_EQ(agent_address("a", h.root), "127.0.0.1:2000");
  EXPECT_EQ(agent_pid("a", h.root), 22u);
  ASSERT_TRUE(register_current_process("b", "127.0.0.1:3000", h.root));
  EXPECT_EQ(agent_pid("b", h.root), self());
}

TEST(Registry, RemoveIsQuietForUnknownIds) {
  Home h;
  ASSERT_TRUE(remove_agent("nobody", h.root));
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1", 1, h.root));
  ASSERT_TRUE(remove_agent("a", h.root));
  EXPECT_EQ(agent_address("a", h.root), std::nullopt);
}

TEST(Registry, ReadsOfAnUnopenableRegistryAreAbsent) {
  Home h;
  fs::create_directories(h.root / ".registry");  // a directory where the file should be
  EXPECT_EQ(agent_address("a", h.root), std::nullopt);
  EXPECT_EQ(agent_pid("a", h.root), std::nullopt);
  EXPECT_EQ(lookup_agent_address("a", h.root), std::nullopt);
  EXPECT_FALSE(register_agent("a", "127.0.0.1:1", 1, h.root));
}

TEST(Registry, LookupPrunesByStatusThenByProcess) {
  Home h;
  h.record("offline", R"({"status":"offline"})");
  h.record("unbound", R"({"status":"unbound"})");
  h.record("online", R"({"status":"online"})");
  h.record("nostatus", R"({"id":"nostatus"})");
  ASSERT_TRUE(register_agent("offline", "127.0.0.1:1", self(), h.root));  // runs, but says offline
  ASSERT_TRUE(register_agent("unbound", "127.0.0.1:2", dead_pid(), h.root));
  ASSERT_TRUE(register_agent("online", "127.0.0.1:3", dead_pid(), h.root));
  ASSERT_TRUE(register_agent("nostatus", "127.0.0.1:4", dead_pid(), h.root));
  ASSERT_TRUE(register_agent("norecord-dead", "127.0.0.1:5", dead_pid(), h.root));
  ASSERT_TRUE(register_agent("norecord-zero", "127.0.0.1:6", 0, h.root));
  ASSERT_TRUE(register_agent("norecord-alive", "127.0.0.1:7", self(), h.root));

  // Any lookup prunes every dead row.
  EXPECT_EQ(lookup_agent_address("unbound", h.root), "127.0.0.1:2");
  EXPECT_EQ(agent_address("offline", h.root), std::nullopt);
  EXPECT_EQ(agent_address("online", h.root), "127.0.0.1:3");
  EXPECT_EQ(agent_address("nostatus", h.root), std::nullopt);
  EXPECT_EQ(agent_address("norecord-dead", h.root), std::nullopt);
  EXPECT_EQ(agent_address("norecord-zero", h.root), std::nullopt);
  EXPECT_EQ(agent_address("norecord-alive", h.root), "127.0.0.1:7");
}

TEST(Registry, RowsThatDoNotConvertAreNeverPruned) {
  Home h;
  ASSERT_TRUE(remove_agent("x", h.root));  // makes the table
  h.raw("INSERT INTO agents VALUES ('neg', '127.0.0.1:1', -5, '0'), ('big', '127.0.0.1:2', 4294967296, '0')");
  ASSERT_TRUE(prune_dead_agents(h.root));
  EXPECT_EQ(agent_address("neg", h.root), "127.0.0.1:1");
  EXPECT_EQ(agent_address("big", h.root), "127.0.0.1:2");
  EXPECT_EQ(agent_pid("neg", h.root), std::nullopt);
  EXPECT_EQ(agent_pid("big", h.root), std::nullopt);
}

TEST(Registry, StartedIsWholeSecondsOfNow) {
  const auto before = now_secs();
  const auto text = started_text();
  EXPECT_GE(std::stoull(text), before);
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace kiv::registry

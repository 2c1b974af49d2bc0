#include "store/endpoint/shellrec.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/proc.hpp"
#include "support/support.hpp"

namespace kiv::shellinfo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

struct Owner {
  TempDir tmp;
  fs::path root = tmp.path() / "verodi";
  fs::path shells = root / "alpha" / "shells";
  std::string create(std::string_view selector, std::optional<std::string_view> alias = std::nullopt) const {
    auto r = create_shell(root, "alpha", selector, alias);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "";
  }
};

std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(ShellRec, NewRecordSerialisesWithoutAlias) {
  TempDir tmp;
  ASSERT_TRUE(write_shell_info(tmp.path() / "s", new_shell_info("alpha", "term")));
  EXPECT_EQ(read_file(tmp.path() / "s" / "info.json"),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"alpha\",\n  \"adapter_name\": \"term\",\n"
            "  \"status\": \"offline\"\n}");
}

TEST(ShellRec, NamesCountUpAndReuseGaps) {
  Owner o;
  EXPECT_EQ(o.create("pwsh"), "pwsh-0");
  EXPECT_EQ(o.create("pwsh"), "pwsh-1");
  ASSERT_TRUE(remove_shell(o.root, "alpha", "pwsh-0"));
  EXPECT_EQ(o.create("pwsh"), "pwsh-0");
  EXPECT_EQ(o.create("pwsh:fast"), "pwsh-2");
  EXPECT_EQ(read_shell_info(o.shells / "pwsh-2")->adapter_name, "pwsh:fast");
}

TEST(ShellRec, NamingCountsDirectoriesOnly) {
  Owner o;
  fs::create_directories(o.shells / "B-0");
  fs::create_directories(o.shells / "B-2");
  fs::create_directories(o.shells / "B-x");
  EXPECT_EQ(next_shell_name(o.root, "alpha", "B"), "B-1");
  fs::create_directories(o.shells / "B-1");
  fs::create_directories(o.shells / "B-007");
  EXPECT_EQ(next_shell_name(o.root, "alpha", "B"), "B-3");
  TempDir other;
  fs::create_directories(other.path() / "alpha" / "shells");
  write_file(other.path() / "alpha" / "shells" / "B-0", "file");
  EXPECT_EQ(next_shell_name(other.path(), "alpha", "B"), "B-0");
  EXPECT_EQ(shell_name_index("B-007", "B"), 7u);
  EXPECT_EQ(shell_name_index("B-+1", "B"), std::nullopt);
  EXPECT_EQ(shell_name_index("B-", "B"), std::nullopt);
  EXPECT_EQ(shell_name_index("C-1", "B"), std::nullopt);
  EXPECT_EQ(shell_name_index("B-4294967296", "B"), std::nullopt);
  EXPECT_EQ(adapter_base_name("a:b:c"), "a");
}

TEST(ShellRec, BrokenRecordsAreInvisibleButCountForNaming) {
  Owner o;
  write_file((fs::create_directories(o.shells / "B-0"), o.shells / "B-0" / "info.json"), "{");
  fs::create_directories(o.shells / "B-1");
  write_file(o.shells / "B-1" / "info.json",
             R"({"type":"Pipe","owner":"alpha","adapter_name":"B","status":"offline"})");
  fs::create_directories(o.shells / "B-2");
  write_file(o.shells / "B-2" / "info.json",
             R"({"type":"Shell","owner":"alpha","adapter_name":"B","status":"offline","alias":null})");
  const auto shells = list_shells(o.root, "alpha");
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].first, "B-2");
  EXPECT_FALSE(shells[0].second.alias);
  EXPECT_FALSE(resolve_shell(o.root, "alpha", "B-0"));
  EXPECT_EQ(o.create("B"), "B-3");
}

TEST(ShellRec, ListIsSortedAndSkipsLinks) {
  Owner o;
  o.create("zed");
  o.create("abc");
  fs::create_directory_symlink(o.shells / "abc-0", o.shells / "link");
  const auto shells = list_shells(o.root, "alpha");
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[0].first, "abc-0");
  EXPECT_EQ(shells[1].first, "zed-0");
  EXPECT_TRUE(list_shells(o.root, "nobody").empty());
}

TEST(ShellRec, NamesWinOverAliases) {
  Owner o;
  o.create("B");
  o.create("B");
  ASSERT_TRUE(set_shell_alias(o.root, "alpha", "B-0", "main"));
  EXPECT_EQ(resolve_shell(o.root, "alpha", "main")->first, "B-0");
  auto taken = set_shell_alias(o.root, "alpha", "B-0", "B-1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "alias already in use: B-1");
  EXPECT_EQ(set_shell_alias(o.root, "alpha", "B-1", "main").error().text(), "alias already in use: main");
  EXPECT_EQ(*set_shell_alias(o.root, "alpha", "main", "main"), "B-0");  // its own alias again
  EXPECT_EQ(set_shell_alias(o.root, "alpha", "B-0", "B-0").error().text(), "alias already in use: B-0");
  EXPECT_EQ(create_shell(o.root, "alpha", "B", "main").error().text(), "alias already in use: main");
  EXPECT_EQ(set_shell_alias(o.root, "alpha", "ghost", "x").error().text(), "no shell instance matches: ghost");
  EXPECT_EQ(remove_shell(o.root, "alpha", "ghost").error().text(), "no shell instance matches: ghost");
}

TEST(ShellRec, ReferencesWithSeparatorsMatchAliasesOnly) {
  Owner o;
  o.create("B", "a:b");
  EXPECT_EQ(resolve_shell(o.root, "alpha", "a:b")->first, "B-0");
  EXPECT_FALSE(resolve_shell(o.root, "alpha", ".."));
  EXPECT_FALSE(resolve_shell(o.root, "alpha", "../alpha/shells/B-0"));
  EXPECT_EQ(*remove_shell(o.root, "alpha", "a:b"), "B-0");
  EXPECT_FALSE(fs::exists(o.shells / "B-0"));
}

TEST(ShellRec, SelectorsThatLeaveTheShellsDirectoryAreRefused) {
  Owner o;
  for (const char* selector : {"../../evil", "a/b", "..\\x"}) {
    auto r = create_shell(o.root, "alpha", selector, std::nullopt);
    ASSERT_FALSE(r) << selector;
    EXPECT_EQ(r.error().kind, ShellError::Kind::Io);
  }
  EXPECT_FALSE(fs::exists(o.tmp.path() / "evil-0"));
}

TEST(ShellRec, ConcurrentCreationsPickDistinctNames) {
  Owner o;
  constexpr int kPerThread = 20;
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < 2; ++t) {
      makers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(create_shell(o.root, "alpha", "B", std::nullopt));
      });
    }
  }
  EXPECT_EQ(list_shells(o.root, "alpha").size(), 2u * kPerThread);
  EXPECT_EQ(next_shell_name(o.root, "alpha", "B"), "B-" + std::to_string(2 * kPerThread));
}

TEST(ShellRec, PidFileParsing) {
  TempDir tmp;
  const struct {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {{" 512\r\n", 512}, {"+7", 7}, {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
               {"4294967296", std::nullopt}};
  for (const auto& c : cases) {
    write_file(tmp.path() / "shell.pid", c.text);
    EXPECT_EQ(read_shell_pid(tmp.path()), c.pid) << c.text;
  }
}

TEST(ShellRec, LaunchRecord) {
  TempDir tmp;
  const auto self = static_cast<std::uint32_t>(::getpid());
  record_shell_launch(tmp.path(), self, 42);
  const auto launch = read_shell_launch(tmp.path());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->launched_ms, 42u);
  EXPECT_EQ(launch->pid_started_at, proc::creation_time(self));
  record_shell_launch(tmp.path() / "missing", self, 1);  // failures are quiet
  write_file(tmp.path() / "shell.launch.json", R"({"pid_started_at":null,"launched_ms":5})");
  EXPECT_EQ(read_shell_launch(tmp.path()), (ShellLaunch{std::nullopt, 5}));
}

TEST(ShellRec, EffectiveStatus) {
  TempDir tmp;
  const auto self = static_cast<std::uint32_t>(::getpid());
  ShellInfo online = new_shell_info("alpha", "B");
  online.status = "online";
  const fs::path d = tmp.path();
  // No pid file, or 0: the recorded status stands.
  EXPECT_EQ(effective_shell_status(d, online), "online");
  write_file(d / "shell.pid", "0");
  EXPECT_TRUE(shell_is_online(d, online));
  // A process that has exited.
  write_file(d / "shell.pid", std::to_string(dead_pid()));
  EXPECT_EQ(effective_shell_status(d, online), "offline");
  EXPECT_TRUE(shell_process_gone(d));
  // A running process, no launch record: still the shell's.
  write_file(d / "shell.pid", std::to_string(self));
  EXPECT_TRUE(shell_is_online(d, online));
  // A running process with another creation time: the id was reused.
  write_file(d / "shell.launch.json",
             "{\"pid_started_at\":" + std::to_string(*proc::creation_time(self) + 1) + ",\"launched_ms\":1}");
  EXPECT_EQ(effective_shell_status(d, online), "offline");
  record_shell_launch(d, self, 2);
  EXPECT_EQ(effective_shell_status(d, online), "online");
  // A recorded "offline" never changes.
  write_file(d / "shell.pid", std::to_string(dead_pid()));
  EXPECT_EQ(effective_shell_status(d, new_shell_info("alpha", "B")), "offline");
}

}  // namespace
}  // namespace kiv::shellinfo

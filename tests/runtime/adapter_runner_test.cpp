// The adapter runtime on real processes: building a role's process (program,
// working directory, environment), spawning detached and attached, bounded
// runs with input, large output, time-outs that leave nothing behind, and
// the start-up scrub of the session identity.
#include "runtime/adapter/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "base/thread.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manifest::SessionRole;

// Generous: only an upper bound for runs that should end long before it.
constexpr auto kBudget = 60s;

manifest::Manifest with_role(SessionRole self, std::optional<SessionRole> notif = std::nullopt) {
  manifest::Manifest m;
  m.adapter.name = "a";
  m.session.self = std::move(self);
  m.session.notif = std::move(notif);
  return m;
}

BoundedOutput ok(const std::expected<BoundedOutput, RuntimeError>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : BoundedOutput{};
}

std::string error_text(const auto& r) { return r ? "(no error)" : r.error().text(); }

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Whether any line of `env` output names `name`, whatever its case.
bool names_var(const std::string& env, const std::string& name) {
  std::size_t pos = 0;
  while (pos < env.size()) {
    const std::size_t end = env.find('\n', pos);
    const std::string line = env.substr(pos, end - pos);
    const std::string key = line.substr(0, line.find('='));
    if (process::same_env_name(key, name, true)) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AdapterRunner, RolesAreFoundByExactName) {
  const auto rt = runtime_for_manifest(with_role(SessionRole{.command = "true"}));
  for (const char* name : {"notif", "Self", "fork", ""}) {
    EXPECT_EQ(error_text(rt.spawn_role(name, {})), "manifest declares no [session." + std::string(name) + "] role");
  }
  const SessionRole trivial{.command = "true"};
  const auto with_notif = runtime_for_manifest(with_role(trivial, trivial));
  EXPECT_EQ(error_text(with_notif.run_role_bounded_default("Notif", {}, kBudget)),
            "manifest declares no [session.Notif] role");
  EXPECT_TRUE(bounded_output_succeeded(ok(with_notif.run_role_bounded_default("notif", {}, kBudget))));
}

TEST(AdapterRunner, ProgramFromTheAdapterDirectoryElsePath) {
  test::TempDir tmp;
  const SessionRole role{.command = "tool x"};
  auto plain = runtime_for_manifest(with_role(role)).build_role_command(role, {});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->program, "tool");
  EXPECT_TRUE(plain->search_path);
  EXPECT_EQ(plain->args, std::vector<std::string>{"x"});

  test::write_file(tmp.path() / "tool.exe", "");
  auto resolved = runtime_with_adapter_dir(with_role(role), tmp.path()).build_role_command(role, {});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->program, tmp.path() / "tool.exe");

  write_script(tmp.path() / "greet", "echo \"hello $1\"");
  const auto rt = runtime_with_adapter_dir(with_role(SessionRole{.command = "greet {id}"}), tmp.path());
  EXPECT_EQ(ok(rt.run_role_bounded_default("self", {{"id", "a b"}}, kBudget)).stdout, "hello a b\n");
}

TEST(AdapterRunner, CommandFaultsStartNothing) {
  struct Case {
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {"  ", "command template produced an empty command"},
      {"echo {nope}", "no value for substitution key {nope} in command: echo {nope}"},
      {"kiv-no-such-tool x", "failed to spawn session: exec kiv-no-such-tool: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto rt = runtime_for_manifest(with_role(SessionRole{.command = c.command}));
    EXPECT_EQ(error_text(rt.spawn_role("self", {})), c.error);
    EXPECT_EQ(error_text(rt.run_role_bounded_default("self", {}, kBudget)), c.error);
    EXPECT_EQ(error_text(run_bounded_on_path(c.command, {}, kBudget, std::nullopt)), c.error);
  }
  const auto in_missing_dir =
      runtime_for_manifest(with_role(SessionRole{.command = "true", .cwd = "/nonexistent/kiv-dir"}));
  EXPECT_EQ(error_text(in_missing_dir.spawn_role("self", {})),
            "failed to spawn session: enter the working directory of " + process::find_on_path("true")->string() +
                ": No such file or directory (os error 2)");
}

TEST(AdapterRunner, AdapterDirIsTheRuntimesForSpawnsButTheCallersForBoundedLabels) {
  test::TempDir tmp;
  const std::string command = "sh -c \"echo $0\" {adapter_dir}";
  const auto rt = runtime_with_adapter_dir(with_role(SessionRole{.command = command}), tmp.path());
  auto spawned = rt.spawn_role("self", {});
  ASSERT_TRUE(spawned) << spawned.error().text();
  EXPECT_EQ(spawned->pid, static_cast<std::uint32_t>(spawned->child.pid()));
  auto st = spawned->child.wait_for(20s);
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->success());

  EXPECT_EQ(error_text(rt.run_role_bounded_default("self", {}, kBudget)),
            "no value for substitution key {adapter_dir} in command: " + command);
  EXPECT_EQ(ok(rt.run_role_bounded_default("self", {{"adapter_dir", "mine"}}, kBudget)).stdout, "mine\n");
}

TEST(AdapterRunner, WorkingDirectory) {
  test::ScopedHome home;
  test::TempDir tmp;
  const fs::path declared = tmp.path() / "declared", fallback = tmp.path() / "fallback";
  const fs::path sequestered = perch::engine_room_cwd_path();
  for (const auto& d : {declared, fallback, sequestered}) fs::create_directories(d);
  const std::string pwd = "sh -c \"pwd -P\"";
  const SessionRole with_cwd{.command = pwd, .cwd = tmp.path().string() + "/{id}"};
  const SessionRole without_cwd{.command = pwd};
  struct Case {
    SessionRole role;
    std::optional<std::string> endpoint;
    fs::path want;
    bool notice;
  };
  const Case cases[] = {
      {with_cwd, "w1", declared, false},
      {without_cwd, "w1", fallback, false},
      {with_cwd, "engine-room", sequestered, true},
      {without_cwd, "engine-room", sequestered, false},
  };
  for (const auto& c : cases) {
    auto rt = runtime_for_manifest(with_role(c.role)).with_cwd(fallback);
    if (c.endpoint) rt = std::move(rt).with_endpoint_id(*c.endpoint);
    emit::Capture notices;
    const auto out = ok(rt.run_role_bounded_default("self", {{"id", "declared"}}, kBudget));
    EXPECT_EQ(out.stdout, fs::canonical(c.want).string() + "\n") << *c.endpoint;
    const std::vector<std::string> want_notices =
        c.notice ? std::vector<std::string>{"ER_CWD_FORCED: manifest role cwd \"" + tmp.path().string() +
                                            "/{id}\" IGNORED for the engine room — it always launches from its own "
                                            "sequestered dir " +
                                            sequestered.string()}
                 : std::vector<std::string>{};
    EXPECT_EQ(notices.lines(), want_notices);
  }
  const auto inherited = runtime_for_manifest(with_role(without_cwd));
  EXPECT_EQ(ok(inherited.run_role_bounded_default("self", {}, kBudget)).stdout,
            fs::canonical(fs::current_path()).string() + "\n");
}

TEST(AdapterRunner, EngineRoomNoticeQuotesTheCwdAsWritten) {
  test::ScopedHome home;
  const SessionRole role{.command = "true", .cwd = "C:\\x \"y\"\n"};
  emit::Capture notices;
  auto cmd = runtime_for_manifest(with_role(role)).with_endpoint_id("engine-room").build_role_command(role, {});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->cwd, perch::engine_room_cwd_path());
  ASSERT_EQ(notices.lines().size(), 1u);
  EXPECT_TRUE(notices.lines()[0].starts_with("ER_CWD_FORCED: manifest role cwd \"C:\\\\x \\\"y\\\"\\n\" IGNORED"))
      << notices.lines()[0];
}

TEST(AdapterRunner, EnvironmentEditsReachTheRole) {
  test::ScopedEnv agent("KIV_AGENT_ID", "caller-agent");
  test::ScopedEnv session("DAZ_SESSION_ID", "caller-session");
  test::ScopedEnv endpoint("KIV_ENDPOINT_ID", "caller-endpoint");
  test::ScopedEnv removed("H1_REMOVED", "still here");
  test::ScopedEnv guard("H1_GUARD", "0");
  test::ScopedEnv kept("H1_KEPT", "kept");
  const SessionRole role{.command = "env",
                         .recursion_guard_env = "H1_GUARD",
                         .env_remove = {"h1_removed", "H1_GUARD", "H1_NEVER_SET", "path"}};
  const auto rt = runtime_for_manifest(with_role(role)).with_env({{"H1_MAPPED", "mapped value"},
                                                                  {"h1_guard", "from the map"},
                                                                  {"kiv_agent_id", "leak"},
                                                                  {"KIV_ENDPOINT_ID", "x"}});
  const std::string env = ok(rt.run_role_bounded_default("self", {}, kBudget)).stdout;
  EXPECT_TRUE(has_line(env, "H1_MAPPED=mapped value")) << env;
  EXPECT_TRUE(has_line(env, "H1_GUARD=1")) << env;
  EXPECT_TRUE(has_line(env, "H1_KEPT=kept")) << env;
  for (const char* gone : {"H1_REMOVED", "KIV_AGENT_ID", "DAZ_SESSION_ID", "KIV_ENDPOINT_ID", "PATH"}) {
    EXPECT_FALSE(names_var(env, gone)) << gone << "\n" << env;
  }
  EXPECT_FALSE(has_line(env, "h1_guard=from the map")) << env;

  const SessionRole shell{.command = "sh -c \"echo [$H1_MAPPED][$H1_KEPT][$KIV_AGENT_ID]\""};
  const auto rt2 = runtime_for_manifest(with_role(shell)).with_env({{"H1_MAPPED", "m"}});
  EXPECT_EQ(ok(rt2.run_role_bounded_default("self", {}, kBudget)).stdout, "[m][kept][]\n");
}

TEST(AdapterRunner, BoundedRunResults) {
  auto exit3 = ok(run_bounded_on_path("sh -c \"echo out; exit 3\"", {}, kBudget, std::nullopt));
  EXPECT_EQ(exit3.stdout, "out\n");
  EXPECT_EQ(exit3.exit_code, 3);
  EXPECT_FALSE(bounded_output_succeeded(exit3));

  auto mixed = ok(run_bounded_on_path("sh -c \"printf 'fine'; printf '\\377\\376' >&2\"", {}, kBudget, std::nullopt));
  EXPECT_EQ(mixed.stdout, "fine");
  EXPECT_EQ(mixed.stderr, "");
  EXPECT_TRUE(bounded_output_succeeded(mixed));

  auto signalled = ok(run_bounded_on_path("sh -c \"kill -KILL $$\"", {}, kBudget, std::nullopt));
  EXPECT_EQ(signalled.exit_code, std::nullopt);
  EXPECT_FALSE(bounded_output_succeeded(signalled));

  test::TempDir tmp;
  write_script(tmp.path() / "tool", "echo \"tool $*\"");
  EXPECT_EQ(ok(run_bounded("tool {a}", {{"a", "x y"}}, kBudget, std::nullopt, tmp.path())).stdout, "tool x y\n");
}

TEST(AdapterRunner, TenMegabytesOfOutputArriveWhole) {
  constexpr std::size_t kBytes = 10 * 1024 * 1024;
  auto out = ok(run_bounded_on_path("sh -c \"yes 0123456789abcde | head -c {n}\"", {{"n", std::to_string(kBytes)}},
                                    kBudget, std::nullopt));
  ASSERT_EQ(out.stdout.size(), kBytes);
  EXPECT_EQ(out.stdout.substr(0, 16), "0123456789abcde\n");
  EXPECT_EQ(out.stdout.substr(kBytes - 16), "0123456789abcde\n");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(AdapterRunner, InputIsFedWhileOutputIsRead) {
  std::string input;
  for (int i = 0; input.size() < 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  const auto copied = ok(run_bounded_on_path("cat", {}, kBudget, input));
  EXPECT_EQ(copied.stdout.size(), input.size());
  EXPECT_TRUE(copied.stdout == input);

  const auto rt = runtime_for_manifest(with_role(SessionRole{.command = "sh -c \"read first; echo got:$first\""}));
  EXPECT_EQ(ok(rt.run_role_bounded("self", {}, kBudget, "one\ntwo\n")).stdout, "got:one\n");

  // A child that never reads its input ends the writing, not the run.
  const auto ignored = ok(run_bounded_on_path("true", {}, kBudget, input));
  EXPECT_TRUE(bounded_output_succeeded(ignored));
  // Without input, standard input is the null device.
  EXPECT_EQ(ok(run_bounded_on_path("cat", {}, kBudget, std::nullopt)).stdout, "");
}

TEST(AdapterRunner, TimeOutKillsTheRunAndItsTree) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(run_bounded_on_path("sleep 5", {}, 1s, std::nullopt)),
            "bounded invocation timed out after 1s (killed): sleep 5");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);

  // A shell with a child in its group and one that left for a session of its own.
  test::TempDir tmp;
  const fs::path pids = tmp.path() / "pids";
  const auto rt = runtime_for_manifest(with_role(
      SessionRole{.command = "sh -c \"sleep 30 & a=$!; setsid sleep 30 & echo $$ $a $! > {file}; wait\""}));
  EXPECT_EQ(error_text(rt.run_role_bounded_default("self", {{"file", pids.string()}}, 1500ms)),
            "bounded invocation timed out after 1.5s (killed): sh -c \"sleep 30 & a=$!; setsid sleep 30 & echo $$ $a "
            "$! > " +
                pids.string() + "; wait\"");
  const auto text = test::read_file(pids);
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  std::array<proc::Pid, 3> tree{};
  in >> tree[0] >> tree[1] >> tree[2];
  for (proc::Pid pid : tree) {
    ASSERT_NE(pid, 0u) << *text;
    EXPECT_TRUE(test::wait_until([&] { return proc::pid_gone(pid); })) << pid;
  }
}

TEST(AdapterRunner, TwentyRunsAtOnce) {
  constexpr int kRuns = 20;
  std::array<std::string, kRuns> outputs;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.push_back(spawn("bounded-" + std::to_string(i), [&outputs, i] {
        std::string input = "run " + std::to_string(i) + "\n";
        auto r = run_bounded_on_path("sh -c \"sleep 0.2; cat\"", {}, kBudget, input);
        outputs[static_cast<std::size_t>(i)] = r ? r->stdout : r.error().text();
      }));
    }
  }
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(outputs[static_cast<std::size_t>(i)], "run " + std::to_string(i) + "\n");
}

TEST(AdapterRunner, DescendantHoldingTheOutputDoesNotHoldTheRun) {
  test::TempDir tmp;
  const fs::path pid_file = tmp.path() / "pid";
  auto out = ok(run_bounded_on_path("sh -c \"sleep 30 & echo $! > {f}; echo done\"", {{"f", pid_file.string()}},
                                    kBudget, std::nullopt));
  EXPECT_EQ(out.stdout, "done\n");
  EXPECT_EQ(out.exit_code, 0);
  const auto pid = static_cast<pid_t>(std::stoi(test::read_file(pid_file).value_or("0")));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST(AdapterRunner, DetachedRoleRunsOnItsOwn) {
  const auto rt = runtime_for_manifest(with_role(SessionRole{.command = "sleep 30"}));
  auto pid = rt.spawn_role_detached("self", {});
  ASSERT_TRUE(pid) << pid.error().text();
  const auto p = static_cast<proc::Pid>(*pid);
  EXPECT_FALSE(proc::pid_gone(p));
  EXPECT_NE(proc::parent_of(p), static_cast<proc::Pid>(::getpid()));
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  EXPECT_TRUE(test::wait_until([&] { return proc::pid_gone(p); }));
  EXPECT_EQ(error_text(rt.spawn_role_detached("notif", {})), "manifest declares no [session.notif] role");
}

TEST(AdapterRunner, ScrubRemovesTheSessionIdentityAndSwitches) {
  const std::array<const char*, 6> names = {"KIV_ENDPOINT_ID",        "DAZ_SESSION_ID",
                                            "KIV_AGENT_ID",           "KIV_INJECT_VERIFY_ECHO",
                                            "KIV_INJECT_FORCE_ECHO_MISS", "KIV_TEST_RESIZE_WINDOW_MS"};
  std::vector<std::unique_ptr<test::ScopedEnv>> restore;
  for (const char* name : names) restore.push_back(std::make_unique<test::ScopedEnv>(name, "set"));
  test::ScopedEnv other("H1_UNTOUCHED", "yes");
  scrub_inherited_session_env();
  scrub_inherited_session_env();
  for (const char* name : names) EXPECT_EQ(std::getenv(name), nullptr) << name;
  const std::string env = ok(run_bounded_on_path("env", {}, kBudget, std::nullopt)).stdout;
  for (const char* name : names) EXPECT_FALSE(names_var(env, name)) << name;
  EXPECT_TRUE(has_line(env, "H1_UNTOUCHED=yes"));
}

}  // namespace
}  // namespace kiv::runtime

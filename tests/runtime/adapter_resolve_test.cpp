// Active adapter resolution: binary names, candidates, the pointer file with
// its stale fallback, and resolution from a running harness process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "platform/process.hpp"
#include "runtime/adapter/resolve.hpp"
#include "runtime/adapter_fixture.hpp"

namespace kiv::resolve {
namespace {

using registry::testing::AdapterHome;
using registry::testing::harness;
using registry::testing::kFixtures;
using registry::testing::shell_adapter;

std::string hosting(const std::string& name, const std::string& binaries, const std::string& more = "") {
  return harness(name, "host_binaries = [" + binaries + "]\n") + more;
}

const std::string kStale =
    "ACTIVE_PROFILE_STALE: pointer 'agent = alpha:strict' no longer resolves; falling back to the freshest registered "
    "adapter";

std::string not_hosted(const std::string& binary) {
  return "no registered adapter hosts '" + binary +
         "'; register one (and `kiv adapter use <adapter>`) or pass the adapter group-level: kiv api --adapter "
         "<name[:profile]> <cmd> ...";
}

class ActiveAdapter : public AdapterHome {
 protected:
  void add_hosting(const std::string& name, const std::string& binaries, uint64_t at_ms, const std::string& more = "") {
    add(source(name, hosting(name, binaries, more)), at_ms);
  }
  std::string resolve(std::string_view binary) {
    auto r = resolve_active_adapter(root_, binary);
    return r ? *r : "error: " + r.error().text();
  }
};

TEST(BinaryNames, Normalise) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"Agent.EXE", "agent"}, {"agent", "agent"}, {"tool.beta.exe", "tool"}, {"ÄGENT", "ägent"}, {".x", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalize_binary_name(c.in), c.out) << c.in;
}

TEST_F(ActiveAdapter, MatchesNormalisedNamesAndNamesTheBinaryWhenNothingHostsIt) {
  add_hosting("alpha", "\"agent\"", 1);
  EXPECT_EQ(resolve("Agent.exe"), "alpha");
  EXPECT_EQ(resolve("other.exe"), "error: " + not_hosted("other.exe"));
}

TEST_F(ActiveAdapter, FreshestCandidateWinsThenName) {
  add_hosting("beta", "\"agent\"", 5);
  add_hosting("alpha", "\"agent\"", 5);
  EXPECT_EQ(resolve("agent"), "alpha");
  add_hosting("gamma", "\"agent\"", 9);
  EXPECT_EQ(resolve("agent"), "gamma");
}

TEST_F(ActiveAdapter, HonouredPointerIsReturnedAsStored) {
  add_hosting("alpha", "\"agent\"", 1);
  add_hosting("beta", "\"agent\"", 9);
  write_local_profile("alpha", "strict", "[session.self]\ncommand = \"strict\"\n");
  ASSERT_TRUE(set_active_profile(root_, "alpha:strict").has_value());
  emit::Capture capture;
  EXPECT_EQ(resolve("agent"), "alpha:strict");
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(test::read_file(active_profiles_path(root_)), "agent = 'alpha:strict'\n");
}

TEST_F(ActiveAdapter, StalePointersFallBackWithOneNotice) {
  struct Case {
    std::string why;
    std::function<void()> break_it;
  } cases[] = {
      {"profile deleted", [&] { fs::remove(registry::local_profile_path(root_, "alpha", "strict")); }},
      {"adapter deregistered", [&] { ASSERT_TRUE(registry::deregister_adapter(root_, "alpha").has_value()); }},
      {"adapter now a shell",
       [&] { add(source("alpha", shell_adapter("alpha", "host_binaries = [\"agent\"]\n", "")), 1); }},
      {"profile no longer lists the binary",
       [&] { write_local_profile("alpha", "strict", "[adapter]\nhost_binaries = [\"other\"]\n"); }},
  };
  for (const auto& c : cases) {
    add_hosting("alpha", "\"agent\"", 1);
    add_hosting("beta", "\"agent\"", 9);
    write_local_profile("alpha", "strict", "[session.self]\ncommand = \"strict\"\n");
    ASSERT_TRUE(set_active_profile(root_, "alpha:strict").has_value());
    c.break_it();
    emit::Capture capture;
    EXPECT_EQ(resolve("agent"), "beta") << c.why;
    EXPECT_EQ(capture.lines(), std::vector<std::string>{kStale}) << c.why;
    EXPECT_EQ(load_active_profiles(root_).at("agent"), "alpha:strict") << "resolution never writes";
  }
}

TEST_F(ActiveAdapter, OnlyAProfileListingTheBinaryIsNotACandidate) {
  add_hosting("alpha", "\"other\"", 1);
  write_local_profile("alpha", "p", "[adapter]\nhost_binaries = [\"agent\"]\n");
  ASSERT_TRUE(set_active_profile(root_, "alpha:p").has_value());
  EXPECT_EQ(resolve("agent"), "error: " + not_hosted("agent"));
}

TEST_F(ActiveAdapter, MalformedPointerFileReadsEmptyWithoutNotice) {
  add_hosting("alpha", "\"agent\"", 1);
  add_hosting("beta", "\"agent\"", 2);
  fs::create_directories(root_);
  for (std::string text : {"agent = 5\n", "agent = \"alpha\"\n[t]\nx = \"y\"\n", "= broken"}) {
    test::write_file(active_profiles_path(root_), text);
    EXPECT_TRUE(load_active_profiles(root_).empty()) << text;
    emit::Capture capture;
    EXPECT_EQ(resolve("agent"), "beta");
    EXPECT_EQ(capture.text(), "");
  }
}

TEST_F(ActiveAdapter, SettingPointers) {
  add_hosting("tooler", "\"tool\", \"Tool.exe\"", 1);
  auto keys = set_active_profile(root_, "tooler");
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  EXPECT_EQ(*keys, (std::vector<std::string>{"tool", "tool"}));
  EXPECT_EQ(load_active_profiles(root_), (PointerMap{{"tool", "tooler"}}));

  add_hosting("other", "\"tool\"", 2);
  ASSERT_TRUE(set_active_profile(root_, "other").has_value());
  EXPECT_EQ(load_active_profiles(root_), (PointerMap{{"tool", "other"}}));

  add(source("bare", harness("bare")));
  EXPECT_EQ(set_active_profile(root_, "bare").error().text(),
            "adapter 'bare' declares no [adapter] host_binaries — nothing to set active for");
  EXPECT_EQ(set_active_profile(root_, "ghost:p").error().text(), "adapter not registered: ghost");
  EXPECT_EQ(set_active_profile(root_, "tooler:slow").error().text(), "local profile not found: slow");
  EXPECT_EQ(load_active_profiles(root_), (PointerMap{{"tool", "other"}}));
}

TEST_F(ActiveAdapter, SettingOverAMalformedFileKeepsItAside) {
  add_hosting("alpha", "\"agent\"", 1);
  fs::create_directories(root_);
  test::write_file(active_profiles_path(root_), "agent = 5\n");
  emit::Capture capture;
  ASSERT_TRUE(set_active_profile(root_, "alpha").has_value());
  EXPECT_EQ(load_active_profiles(root_), (PointerMap{{"agent", "alpha"}}));
  EXPECT_EQ(capture.lines().size(), 1u) << capture.text();
  int aside = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    if (e.path().filename().string().starts_with("active-profiles.toml.corrupt-")) {
      ++aside;
      EXPECT_EQ(test::read_file(e.path()), "agent = 5\n");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ActiveAdapter, ClearingAndPruning) {
  fs::create_directories(root_);
  const PointerMap map{{"agent", "alpha:p"}, {"other", "beta"}, {"tool", "alpha"}, {"zed", "alphabet"}};
  ASSERT_TRUE(save_active_profiles(root_, map).has_value());
  EXPECT_EQ(clear_active_profile(root_, "alpha"), (std::vector<std::string>{"agent", "tool"}));
  EXPECT_EQ(load_active_profiles(root_), (PointerMap{{"other", "beta"}, {"zed", "alphabet"}}));
  EXPECT_EQ(clear_active_profile(root_, "Other.EXE"), std::vector<std::string>{"other"});
  EXPECT_EQ(clear_active_profile(root_, "nothing"), std::vector<std::string>{});

  ASSERT_TRUE(save_active_profiles(root_, map).has_value());
  // Pruning goes by the adapter alone: a binary of the same name stays.
  EXPECT_EQ(prune_active_profiles(root_, "agent"), std::vector<std::string>{});
  EXPECT_EQ(prune_active_profiles(root_, "alpha"), (std::vector<std::string>{"agent", "tool"}));
  EXPECT_EQ(load_active_profiles(root_), (PointerMap{{"other", "beta"}, {"zed", "alphabet"}}));
}

TEST_F(ActiveAdapter, ParentPidZeroCannotBeNamed) {
  auto r = resolve_for_parent_pid(root_, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "could not resolve the harness binary for parent pid 0; pass the adapter group-level: kiv api --adapter "
            "<name[:profile]> <cmd> ...");
}

// A stand-in harness process: `program` run with `args`, blocked until killed.
class FakeHarness {
 public:
  FakeHarness(const fs::path& dir, const fs::path& program, std::vector<std::string> args) {
    const fs::path fifo = dir / "gate.fifo";
    if (!fs::exists(fifo)) {
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    args.push_back(fifo.string());
    auto child = process::start({.program = program, .args = std::move(args)});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
    if (child) child_.emplace(std::move(*child));
  }
  ~FakeHarness() {
    if (!child_) return;
    (void)child_->signal(SIGKILL);
    EXPECT_TRUE(child_->wait_for(std::chrono::seconds(10)).value_or(std::nullopt).has_value());
  }
  proc::Pid pid() const { return child_ ? static_cast<proc::Pid>(child_->pid()) : 0; }

 private:
  std::optional<process::Child> child_;
};

TEST_F(ActiveAdapter, ScriptRunByAnInterpreterIsFoundByItsScript) {
  add(fixture("x"), 1);
  const FakeHarness agent(tmp_.path(), "/bin/sh", {(kFixtures / "fake-agent").string()});
  auto r = resolve_for_parent_pid(root_, agent.pid());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "x");
}

TEST_F(ActiveAdapter, ImageNameIsTriedFirst) {
  add(fixture("x"), 1);
  add_hosting("direct", "\"Fake-Agent-Host\"", 1);
  const fs::path copy = tmp_.path() / "fake-agent-host.bin";
  fs::copy_file(fs::canonical("/bin/sh"), copy);
  const FakeHarness agent(tmp_.path(), copy, {(kFixtures / "fake-agent").string()});
  EXPECT_EQ(resolve_for_parent_pid(root_, agent.pid()).value_or("none"), "direct");
}

TEST_F(ActiveAdapter, UnhostedProcessIsReportedByItsImageName) {
  add_hosting("alpha", "\"agent\"", 1);
  const FakeHarness agent(tmp_.path(), "/bin/sh", {"-c", "read line < \"$0\""});
  const std::string image = fs::read_symlink("/proc/" + std::to_string(agent.pid()) + "/exe").filename().string();
  auto r = resolve_for_parent_pid(root_, agent.pid());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), not_hosted(image));
}

}  // namespace
}  // namespace kiv::resolve

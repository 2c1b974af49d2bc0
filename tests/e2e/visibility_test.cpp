// The visibility store as `kiv ready` meets it: agents registering at once
// on a home with one subnet each keep their sync row, and a damaged document
// is set aside with its bytes before the next registration writes anew.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "store/node/perch.hpp"
#include "store/node/subnet.hpp"
#include "store/node/visibility.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kAgents = 32;
constexpr auto kStepDeadline = 60s;

class VisibilityHome : public ::testing::Test {
 protected:
  VisibilityHome()
      : home_("KIV_HOME", (tmp_.path() / "home").string()), runtime_("XDG_RUNTIME_DIR", (tmp_.path() / "rt").string()) {
    fs::create_directories(tmp_.path() / "rt");
  }

  TempDir tmp_;
  ScopedEnv home_, runtime_;
};

// A `kiv ready <id>` left running until the test ends it.
std::optional<process::Child> start_ready(const std::string& id) {
  process::Command cmd{.program = kiv_bin(), .args = {"ready", id}};
  add_quiet_env(cmd);
  cmd.die_with_creator = true;  // never outlives a test that crashed
  auto child = process::start(cmd);
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  if (!child) return std::nullopt;
  return std::move(*child);
}

void end(process::Child& child) {
  (void)child.signal(SIGTERM);
  auto status = child.wait_for(10s);
  if (status && *status) return;
  (void)child.signal(SIGKILL);
  EXPECT_TRUE(child.wait_for(10s).value_or(std::nullopt).has_value());
}

bool registered(const std::string& id) {
  auto marker = perch::ready_marker_path(id);
  return marker && fs::exists(*marker);
}

TEST_F(VisibilityHome, ConcurrentReadyRegistrationsEachKeepTheirSyncRow) {
  ASSERT_TRUE(subnet::save_subnet_store(subnet::SubnetStore{{subnet::SubnetRecord{.name = "lab"}}}));
  std::vector<std::string> ids;
  std::vector<process::Child> agents;
  for (int i = 0; i < kAgents; ++i) {
    ids.push_back("bar" + std::to_string(i));
    if (auto child = start_ready(ids.back())) agents.push_back(std::move(*child));
  }
  for (const auto& id : ids) EXPECT_TRUE(wait_until([&] { return registered(id); }, kStepDeadline)) << id;
  for (auto& a : agents) end(a);

  const auto vis = visibility::load_visibility_store();
  EXPECT_EQ(vis.sync_subnets.size(), static_cast<std::size_t>(kAgents));
  for (const auto& id : ids) EXPECT_EQ(visibility::sync_subnets_of(vis, id), std::vector<std::string>{"lab"}) << id;
}

TEST_F(VisibilityHome, AGarbageDocumentIsSetAsideWithItsBytes) {
  ASSERT_TRUE(subnet::save_subnet_store(subnet::SubnetStore{{subnet::SubnetRecord{.name = "lab"}}}));
  const std::string garbage = "{\"sync_subnets\": [not json\xff";
  write_file(perch::visibility_path(), garbage);

  auto r = run_quiet_kiv({"ready", "a", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<fs::path> kept;
  static const std::regex kName(R"(visibility\.json\.corrupt-[0-9]+)");
  for (const auto& e : fs::directory_iterator(perch::identity_dir())) {
    if (std::regex_match(e.path().filename().string(), kName)) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), garbage);
  EXPECT_EQ(visibility::sync_subnets_of(visibility::load_visibility_store(), "a"), std::vector<std::string>{"lab"});
}

}  // namespace
}  // namespace kiv::test

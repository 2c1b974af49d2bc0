// The small questions asked of a manifest's sections.
#include <gtest/gtest.h>

#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest_support.hpp"

namespace kiv::manifest::testing {
namespace {

TEST(ManifestQueries, InjectMethodsOfAState) {
  using M = std::vector<InjectMethod>;
  const M hook{InjectMethod::Hook};
  EXPECT_EQ(inject_methods(nullptr, true), hook);
  EXPECT_EQ(inject_methods(nullptr, false), hook);
  const Manifest m = read_ok(kHeader + "[inject]\nidle = ['pty']\n");
  EXPECT_EQ(inject_methods(&*m.inject, true), M{InjectMethod::Pty});
  EXPECT_EQ(inject_methods(&*m.inject, false), hook);
  const Manifest empty = read_ok(kHeader + "[inject]\nidle = []\nactivity = ['hook', 'relay']\n");
  EXPECT_EQ(inject_methods(&*empty.inject, true), hook);
  EXPECT_EQ(inject_methods(&*empty.inject, false), (M{InjectMethod::Hook, InjectMethod::Relay}));
}

TEST(ManifestQueries, CompatibilityGate) {
  const std::pair<const char*, bool> cases[] = {
      {"0.67", true},  {"0.67.1", true}, {"0.67.2", false}, {"0.68", false},
      {"0.9.0", true}, {"0.67.1.0", true}, {"0.x", true},   {" 0 . 67 ", true},
      {"1", false},    {"", true},
  };
  for (const auto& [min, passes] : cases) EXPECT_EQ(core_version_satisfies(min, "0.67.1"), passes) << min;
}

TEST(ManifestQueries, ShortcutBasename) {
  Adapter a;
  EXPECT_EQ(shortcut_basename(a), "kiv");
  a.shortcut_basename = "   ";
  EXPECT_EQ(shortcut_basename(a), "kiv");
  a.shortcut_basename = " cc";
  EXPECT_EQ(shortcut_basename(a), " cc");
}

TEST(ManifestQueries, HostBinaries) {
  Adapter a;
  a.host_binaries = {"Agent.EXE"};
  EXPECT_TRUE(hosts_binary(a, "agent.exe"));
  EXPECT_TRUE(hosts_binary(a, "AGENT"));
  EXPECT_FALSE(hosts_binary(a, "agents.exe"));
  a.kind = AdapterKind::Shell;
  EXPECT_FALSE(hosts_binary(a, "agent.exe"));
  EXPECT_FALSE(hosts_binary(Adapter{}, "agent"));
  EXPECT_EQ(normalized_binary_name("Claude.Code.EXE"), "claude");
}

}  // namespace
}  // namespace kiv::manifest::testing

// The manifest's JSON Schema and the undeclared-key report.
#include <gtest/gtest.h>

#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest_support.hpp"
#include "support/support.hpp"

namespace kiv::manifest::testing {
namespace {

std::string fixture(const std::string& name) {
  return kiv::test::read_file(std::string(KIV_FIXTURE_DIR) + "/manifest/" + name).value_or("");
}

TEST(ManifestSchema, MatchesTheGoldenFile) {
  EXPECT_EQ(manifest_schema().dump(2) + "\n", kiv::test::golden("manifest/schema.json"));
}

TEST(ManifestSchema, Shape) {
  const auto& s = manifest_schema();
  EXPECT_EQ(s["required"], nlohmann::ordered_json::array({"adapter"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"adapter", "hooks", "session", "env", "history", "digest", "inject", "io",
                                            "message-idle-translation-binary", "service", "identity", "update", "shell",
                                            "profiles", "strings", "hints"}));
  const auto& defs = s["$defs"];
  EXPECT_EQ(defs["AdapterKind"], (nlohmann::ordered_json{{"type", "string"}, {"enum", {"harness", "shell"}}}));
  EXPECT_EQ(defs["Adapter"]["required"], nlohmann::ordered_json({"name", "version", "min_kiv_core_version"}));
  EXPECT_EQ(defs["Adapter"]["properties"]["kind"]["default"], "harness");
  EXPECT_EQ(defs["SessionRole"]["required"], nlohmann::ordered_json({"command"}));
  EXPECT_EQ(defs["SessionRole"]["properties"]["detach"]["default"], false);
  EXPECT_FALSE(defs["SessionRole"]["properties"]["keys"].contains("default"));
  EXPECT_EQ(defs["Service"]["properties"]["stop_grace_ms"]["default"], 30000);
  EXPECT_EQ(defs["Digest"]["properties"]["strategy"]["default"], "locate_normalize");
  EXPECT_FALSE(defs["Update"]["properties"]["transport"].contains("default"));
  EXPECT_EQ(defs["Shell"]["properties"]["close_timeout_ms"]["format"], "uint64");
  EXPECT_EQ(defs["Shell"]["properties"]["max_instances_per_owner"]["type"], nlohmann::ordered_json({"integer", "null"}));
  EXPECT_EQ(defs["Shell"]["properties"]["broadcast"]["anyOf"][1], (nlohmann::ordered_json{{"type", "null"}}));
  EXPECT_EQ(defs["Shell"]["properties"]["require_approval"]["$ref"], "#/$defs/ShellApproval");
  EXPECT_EQ(defs["ShellApproval"]["oneOf"].size(), 3u);
  EXPECT_FALSE(defs.contains("Io") && defs["Io"].contains("required"));
  EXPECT_EQ(s["properties"]["profiles"]["additionalProperties"], true);
}

TEST(ManifestSchema, UndeclaredKeys) {
  struct Case {
    std::string text;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {kHeader, {}},
      {"zeta = 1\nalpha = 2\n" + kHeader + "[gamma]\nx = 1\n", {"alpha", "[gamma]", "zeta"}},
      {kHeader + "[session.self]\ncommand = 'h'\nx = 1\n[session.self.y]\nz = 1\n", {"[session.self].x", "[session.self.y]"}},
      {kHeader + "[[hints]]\ntext = 'a'\nkeyword = 'k'\n[[hints]]\ntext = 'b'\n[[hints]]\ntext = 'c'\nkeyword = 'k'\n",
       {"[hints].keyword", "[hints].keyword"}},
      {kHeader + "[profiles.p]\nanything = { deep = 1 }\n[strings]\nx = { y = 2 }\n", {}},
      {kHeader + "[hooks.AnyEvent]\nfires = 'f'\nfire = 'g'\n", {"[hooks.AnyEvent].fire"}},
      {kHeader + "[digest]\nextractor = 'x'\nstrat = 1\n", {"[digest].strat"}},
      {kHeader + "[shell]\nspawn = 's'\n[shell.tunnel]\nenabled = true\n[shell.sensors]\nx = 1\n",
       {"[shell.sensors]", "[shell.tunnel].enabled"}},
      {kHeader + "[adapter.kind]\nshell = {}\n", {}},
      {"not toml = = 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(undeclared_manifest_keys(c.text), c.report) << c.text;
}

TEST(ManifestSchema, UndeclaredKeysOfTheFixtures) {
  EXPECT_EQ(undeclared_manifest_keys(fixture("complete.toml")), std::vector<std::string>{});
  EXPECT_EQ(undeclared_manifest_keys(fixture("misspelt.toml")),
            (std::vector<std::string>{"[adapter].Name", "bogus", "[digest].windw_turns", "[env.X].chanel",
                                      "[hints].Regex", "[hints].Regex", "[hooks.SessionStart].can-inject",
                                      "[session.fork]", "[session.self.flags]", "[session.self].model",
                                      "[update.post].self-verifies", "[zz_table]"}));
  // The reader skips every one of them.
  auto m = parse_manifest(fixture("misspelt.toml"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->hooks.at("SessionStart").can_inject);
  EXPECT_FALSE(m->digest->window_turns);
  EXPECT_FALSE(m->session.resume);
  EXPECT_EQ(m->adapter.name, "misspelt");
}

}  // namespace
}  // namespace kiv::manifest::testing

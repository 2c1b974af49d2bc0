#include "daemon/config.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv::config {
namespace {

using namespace std::chrono_literals;

class Config : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.path() / "daemon.json"; }
  DaemonConfig read(const std::string& text) {
    test::write_file(file(), text);
    return read_config_file(file());
  }
  test::TempDir home_;
};

TEST_F(Config, MissingFileGivesTheDefaults) {
  const DaemonConfig c = read_config_file(file());
  EXPECT_EQ(c, config_defaults());
  EXPECT_EQ(c.pulse_period_ms, 5000ms);
  EXPECT_EQ(c.protection_window_ms, 2000u);
  EXPECT_EQ(c.crash_grace_ms, 2000ms);
  EXPECT_FALSE(c.full_auto_update);
  EXPECT_FALSE(c.relay_disabled);
  EXPECT_TRUE(c.peer_pump);
  EXPECT_EQ(c.registry_pump_period_ms, 30s);
  EXPECT_EQ(c.registry_evict_after_ms, 300s);
  EXPECT_EQ(c.notif_pump_period_ms, 15s);
  EXPECT_EQ(c.sync_pull_period_ms, 60s);
  EXPECT_EQ(c.update_check_period_ms, 3600s);
  EXPECT_EQ(c.auto_suspend_after_ms, std::nullopt);
  EXPECT_EQ(c.resources_blurb, std::nullopt);
  EXPECT_TRUE(c.detached_subnets.empty());
  EXPECT_EQ(c.worker_reap_ttl_secs, 86400u);
  EXPECT_TRUE(c.startup_endpoints.empty());
  EXPECT_EQ(c.docs_port, std::nullopt);
  EXPECT_TRUE(read_config_checked(file()));
}

TEST_F(Config, PresentKeysApplyAndTheRestDefault) {
  DaemonConfig c = read(R"({"pulse_period_ms":250,"unknown_key":[1,2],"docs_port":null,
                            "startup_endpoints":[{"id":"a","adapter":"claude","cwd":"/w","extra":1},
                                                 {"id":"b","adapter":"codex","cwd":null}],
                            "detached_subnets":["lab"],"docs_port":8080})");
  // docs_port appears twice: the whole file is refused.
  EXPECT_EQ(c, config_defaults());

  c = read(R"({"pulse_period_ms":250,"unknown_key":[1,2],
               "startup_endpoints":[{"id":"a","adapter":"claude","cwd":"/w","extra":1},
                                    {"id":"b","adapter":"codex","cwd":null}],
               "detached_subnets":["lab"],"docs_port":8080,"resources_blurb":"gpu"})");
  DaemonConfig want = config_defaults();
  want.pulse_period_ms = 250ms;
  want.startup_endpoints = {{"a", "claude", "/w"}, {"b", "codex", std::nullopt}};
  want.detached_subnets = {"lab"};
  want.docs_port = 8080;
  want.resources_blurb = "gpu";
  EXPECT_EQ(c, want);
}

TEST_F(Config, RelayIsDisabledOnlyByTheExactWord) {
  EXPECT_TRUE(read(R"({"relay":"disabled"})").relay_disabled);
  EXPECT_FALSE(read(R"({"relay":"Disabled"})").relay_disabled);
  EXPECT_FALSE(read(R"({"relay":"n0"})").relay_disabled);
  EXPECT_FALSE(read(R"({"relay":null})").relay_disabled);
}

TEST_F(Config, ABadValueDiscardsTheWholeFile) {
  for (const char* text : {R"({"docs_port":70000,"pulse_period_ms":1})", R"({"peer_pump":"no","pulse_period_ms":1})",
                           R"({"pulse_period_ms":-1})", R"({"startup_endpoints":[{"id":"a"}],"pulse_period_ms":1})",
                           R"({"pulse_period_ms":1,"pulse_period_ms":2})", "not json", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read(text), config_defaults());
    auto checked = read_config_checked(file());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().text().starts_with(file().string() + " is not a usable daemon configuration: "));
  }
}

TEST_F(Config, CheckedReadNamesTheParserError) {
  test::write_file(file(), "{\"pulse_period_ms\":1,\n\"pulse_period_ms\":2}");
  auto checked = read_config_checked(file());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), file().string() +
                                        " is not a usable daemon configuration: duplicate field `pulse_period_ms` at "
                                        "line 2 column 17");
}

TEST_F(Config, UpsertIntoAMissingFileWritesEveryKey) {
  auto r = upsert_startup_endpoint_at(file(), {"ep1", "claude", std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(test::read_file(file()), R"({
  "pulse_period_ms": 5000,
  "protection_window_ms": 2000,
  "crash_grace_ms": 2000,
  "full_auto_update": false,
  "relay": "n0",
  "peer_pump": true,
  "registry_pump_period_ms": 30000,
  "registry_evict_after_ms": 300000,
  "notif_pump_period_ms": 15000,
  "sync_pull_period_ms": 60000,
  "update_check_period_ms": 3600000,
  "detached_subnets": [],
  "worker_reap_ttl_secs": 86400,
  "startup_endpoints": [
    {
      "id": "ep1",
      "adapter": "claude"
    }
  ]
})");
}

TEST_F(Config, UpsertReplacesTheFirstAndRemoveTakesAll) {
  test::write_file(
      file(), R"({"startup_endpoints":[{"id":"a","adapter":"x"},{"id":"b","adapter":"x"},{"id":"a","adapter":"y"}]})");
  auto r = upsert_startup_endpoint_at(file(), {"a", "z", "/w"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_config_file(file()).startup_endpoints,
            (std::vector<StartupEndpoint>{{"a", "z", "/w"}, {"b", "x", std::nullopt}, {"a", "y", std::nullopt}}));

  auto removed = remove_startup_endpoint_at(file(), "a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_config_file(file()).startup_endpoints, (std::vector<StartupEndpoint>{{"b", "x", std::nullopt}}));

  removed = remove_startup_endpoint_at(file(), "nobody");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST_F(Config, RemovingFromAMissingFileStillWritesIt) {
  auto removed = remove_startup_endpoint_at(file(), "x");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read_config_checked(file()).value(), config_defaults());
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(Config, WriteKeepsOptionalKeysOnlyWhenSet) {
  DaemonConfig c = config_defaults();
  c.relay_disabled = true;
  c.auto_suspend_after_ms = 60000;
  c.docs_port = 9000;
  ASSERT_TRUE(write_config_file(c, file()));
  EXPECT_EQ(read_config_file(file()), c);
  auto text = test::read_file(file()).value();
  EXPECT_NE(text.find("\"relay\": \"disabled\""), std::string::npos);
  EXPECT_EQ(text.find("resources_blurb"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(Config, AnOperatorsBrokenFileIsNeverReplaced) {
  const std::string broken = "{\"startup_endpoints\": [ {\"id\": \"a\", \"adapter\": \"x\"}, ]\n";
  test::write_file(file(), broken);
  auto r = upsert_startup_endpoint_at(file(), {"b", "y", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(file().string() + " is not a usable daemon configuration: "));
  EXPECT_FALSE(remove_startup_endpoint_at(file(), "a"));
  EXPECT_FALSE(write_config_file(config_defaults(), file()));
  EXPECT_EQ(test::read_file(file()), broken);
}

}  // namespace
}  // namespace kiv::config

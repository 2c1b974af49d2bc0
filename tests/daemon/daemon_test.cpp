#include "daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.hpp"

namespace kiv::daemon {
namespace {

// Values computed with an independent SipHash-1-3 over the same structure.
TEST(SocketId, SameStructureSameId) {
  struct Case {
    const char* home;
    const char* id;
  };
  const Case cases[] = {
      {"/home/a/.local/share/kiv-core", "c8b665740973e2c6"},
      {"/home/a/.local/share/kiv-core/", "c8b665740973e2c6"},      // trailing separator
      {"//home/a/./.local/share//kiv-core", "c8b665740973e2c6"},   // repeated separators and "."
      {"/home/A/.local/share/kiv-core", "6520b4f7aaf62168"},       // case is kept
      {"/home/a/../a/.local/share/kiv-core", "75a208d999ce63de"},  // ".." is a component
      {"", "bd60acb658c79e45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    EXPECT_EQ(socket_id_of(c.home), c.id);
  }
}

TEST(SocketId, AlwaysSixteenLowerHexDigits) {
  for (const char* home : {"/", "/x", "/tmp/kiv-test/home", "relative/home"}) {
    auto id = socket_id_of(home);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(SocketNames, FollowTheResolvedHome) {
  test::TempDir home;
  const char* old = std::getenv("KIV_HOME");
  std::string saved = old ? old : "";
  ::setenv("KIV_HOME", home.path().c_str(), 1);
  const std::string id = socket_id_of(home.path());
  EXPECT_EQ(daemon_socket_id(), id);
  EXPECT_EQ(seed_socket_name(), "kiv-daemon-seed-" + id + ".sock");
  EXPECT_EQ(drive_socket_name(), "kiv-daemon-drive-" + id + ".sock");
  EXPECT_EQ(broker_socket_name(), "kiv-daemon-broker-" + id + ".sock");
  EXPECT_EQ(digest_socket_name(), "kiv-daemon-digest-" + id + ".sock");
  EXPECT_EQ(tunnel_socket_name(), "kiv-daemon-tunnel-" + id + ".sock");
  EXPECT_EQ(service_socket_name(), "kiv-daemon-service-" + id + ".sock");
  EXPECT_EQ(daemon_pid_path(), home.path() / "daemon.pid");
  EXPECT_EQ(brain_ready_path(), home.path() / "brain.ready");
  EXPECT_EQ(pump_heartbeat_path(), home.path() / "identity" / "pump-heartbeat.json");
  EXPECT_EQ(pump_health_path(), home.path() / "identity" / "pump-health.json");
  if (old)
    ::setenv("KIV_HOME", saved.c_str(), 1);
  else
    ::unsetenv("KIV_HOME");
}

TEST(PumpHeartbeat, OneNonNegativeInteger) {
  test::TempDir dir;
  const auto p = dir.path() / "pump-heartbeat.json";
  EXPECT_EQ(read_pump_heartbeat_at(p), std::nullopt);  // no file
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"1712345678901", 1712345678901u},
      {"  42\n", 42u},
      {"18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\"7\"", std::nullopt},
      {"", std::nullopt},
      {"7 8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(p, c.text);
    EXPECT_EQ(read_pump_heartbeat_at(p), c.value);
  }
}

}  // namespace
}  // namespace kiv::daemon

// The broker socket of a running daemon, as the brain and the command-line
// verbs reach it: `kiv node start` on a home of the test's own, a Brain client
// asking over the broker socket, `kiv node stop` ending it all.
#include <gtest/gtest.h>

#include "daemon/brain.hpp"
#include "daemon/daemon.hpp"
#include "platform/proc.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"
#include "e2e/daemon_fixture.hpp"

namespace kiv::test {
namespace {


using BrokerE2e = DaemonFixture;

TEST_F(BrokerE2e, ARunningDaemonAnswersOnItsBrokerSocket) {
  start();
  {
    auto client = brain::brain_connect(daemon::broker_socket_name());
    ASSERT_TRUE(client) << client.error().text() << "\n" << log();
    EXPECT_EQ(client->broker_image().value(), KIV_VERSION);
    auto listing = client->sessions();
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_TRUE(listing->sessions.empty());
    EXPECT_TRUE(listing->bringing_up.empty());
    EXPECT_EQ(client->stall_evicts().value(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_FALSE(client->net_status().value().enabled);
    // A kind this build does not serve is refused, and the connection stays usable.
    auto applied = client->adapter_apply(catalogue::AdapterApplyReq{});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), "adapter-apply: not built yet — nothing was done");
    EXPECT_EQ(client->broker_image().value(), KIV_VERSION);
  }
  auto r = run_kiv({"node", "stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DAEMON_STOPPED\n"), std::string::npos) << r.err;
  EXPECT_TRUE(wait_until([&] { return proc::pid_gone(*pid_); }));
  EXPECT_EQ(log().find("BROKER_BIND_FAIL"), std::string::npos) << log();
  // The broker's socket went with its daemon.
  EXPECT_FALSE(brain::brain_connect(daemon::broker_socket_name()));
}

}  // namespace
}  // namespace kiv::test

// The notification verbs, run through the built kiv on a temporary home.
#include "store/delivery/notif.hpp"

#include <gtest/gtest.h>

#include "msg/msg_fixture.hpp"
#include "store/node/epoch.hpp"
#include "store/node/subnet.hpp"
#include "support/support.hpp"

namespace kiv::cli {
namespace {

using test::run_kiv;

struct NotifHome : test::MsgHome {
  db::Connection conn = std::move(*notif::open_notifs());
  epoch::EpochCounter epoch = epoch::load_epoch();

  std::string post(std::string_view subnet, std::string_view body) {
    auto row = notif::post_notif(conn.get(), "n", epoch, subnet, "agent", "a@n", body, notif::NotifScope::Subnet,
                                 std::nullopt, std::nullopt);
    EXPECT_TRUE(row);
    return row->notif_id;
  }
};

TEST(NotifList, NoSubnetsListsNothing) {
  NotifHome h;
  auto r = run_kiv({"notif", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NOTIFS:0\n");
  auto j = run_kiv({"--json", "notif", "list"});
  EXPECT_EQ(j.out, "{\n  \"notifs\": []\n}\n");
}

TEST(NotifList, RowsOfEverySubnetWithStateAndHead) {
  NotifHome h;
  ASSERT_TRUE(subnet::save_subnet_store(subnet::SubnetStore{{{.name = "lab"}, {.name = "ops"}}}));
  auto first = h.post("lab", "line one\nline two");
  auto second = h.post("ops", "hello");
  ASSERT_TRUE(notif::mark_seen(h.conn.get(), second, "x"));
  ASSERT_TRUE(notif::mark_seen(h.conn.get(), second, "y"));
  auto r = run_kiv({"notif", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, first + "\tlab\tfresh\ta@n\tline one\n" + second + "\tops\tseen:2\ta@n\thello\n");
  EXPECT_EQ(r.err, "NOTIFS:2\n");
  auto one = run_kiv({"notif", "list", "--subnet", "ops"});
  EXPECT_EQ(one.out, second + "\tops\tseen:2\ta@n\thello\n");
}

TEST(NotifDismiss, LatchesOnce) {
  NotifHome h;
  auto id = h.post("lab", "x");
  auto first = run_kiv({"notif", "dismiss", id});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "DISMISSED:" + id + "\n");
  auto second = run_kiv({"notif", "dismiss", id});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "UNKNOWN_OR_DISMISSED:" + id + "\n");
  auto listed = run_kiv({"--json", "notif", "list", "--subnet", "lab"});
  EXPECT_NE(listed.out.find("\"state\": \"dismissed\""), std::string::npos) << listed.out;
}

TEST(NotifStore, UnopenableDatabaseIsReported) {
  NotifHome h;
  std::filesystem::remove(perch::notifs_db_path());
  std::filesystem::create_directories(perch::notifs_db_path());
  auto r = run_kiv({"notif", "list", "--subnet", "lab"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("NOTIF_STORE_FAIL: ")) << r.err;
}

}  // namespace
}  // namespace kiv::cli

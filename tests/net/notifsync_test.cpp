// The subnet notification feed built from notifs.db.
#include "net/notifsync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/notifmsg.hpp"
#include "support/support.hpp"

namespace kiv::notifsync {
namespace {

struct Feed : ::testing::Test {
  test::TempDir tmp;
  db::Connection conn;

  void SetUp() override {
    auto c = notif::migrate_notifs(tmp.path() / "identity" / "notifs.db");
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(*c);
  }
  notif::NotifRow add(std::string id, std::uint64_t created_ms, notif::NotifScope scope = notif::NotifScope::Subnet,
                      std::string subnet = "lab") {
    notif::NotifRow r;
    r.notif_id = std::move(id);
    r.subnet = std::move(subnet);
    r.kind = "agent";
    r.from_id = "peer";
    r.body = "hello";
    r.created_ms = created_ms;
    r.scope = scope;
    auto applied = notif::apply_row_state(conn.get(), r);
    EXPECT_TRUE(applied) << applied.error().text();
    return r;
  }
  std::string feed(std::string_view subnet) {
    auto f = subnet_feed(conn.get(), subnet);
    EXPECT_TRUE(f) << f.error().text();
    return f.value_or("");
  }
};

TEST_F(Feed, NothingOrOnlyNodeScopedRowsGiveTheEmptyText) {
  EXPECT_EQ(feed("lab"), "");
  add("a:1", 10, notif::NotifScope::Node);
  add("a:2", 20, notif::NotifScope::Node);
  EXPECT_EQ(feed("lab"), "");
}

TEST_F(Feed, SubnetRowsOldestFirstOneLineEach) {
  const auto third = add("a:3", 30);
  add("a:9", 15, notif::NotifScope::Node);
  const auto second = add("b:1", 20);
  const auto first = add("a:2", 20);  // same time: by id
  add("x:1", 5, notif::NotifScope::Subnet, "ops");
  ASSERT_TRUE(notif::dismiss_notif(conn.get(), "a:3").value());

  const std::string text = feed("lab");
  auto dismissed = third;
  dismissed.dismissed = true;
  EXPECT_EQ(text, ndjson::write_notif_record({first}) + ndjson::write_notif_record({second}) +
                      ndjson::write_notif_record({dismissed}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(Feed, DatabaseFailureIsReturned) {
  ASSERT_TRUE(db::exec(conn.get(), "DROP TABLE notifs"));
  EXPECT_FALSE(subnet_feed(conn.get(), "lab"));
}

}  // namespace
}  // namespace kiv::notifsync

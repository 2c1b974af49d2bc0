#include "msg/compose.hpp"

#include <gtest/gtest.h>

#include "msg/msg_fixture.hpp"
#include "proto/emit.hpp"
#include "store/node/epoch.hpp"
#include "store/delivery/notif.hpp"

namespace kiv::compose {
namespace {

TEST(Compose, PlainBodyBecomesAMsgBlockFromTheSender) {
  EXPECT_EQ(compose_msg_event("b", "a", "hi <there>"), R"(<EVENT type="msg" from="a">hi &lt;there&gt;</EVENT>)");
}

TEST(Compose, EventBlockPassesThroughUnchanged) {
  std::string block = R"(<EVENT type="reply" from="x">ok</EVENT>)";
  EXPECT_EQ(compose_msg_event("b", "a", block), block);
  auto w = compose_msg_event_with_warning("b", "a", block, "careful");
  EXPECT_EQ(w.text, block);
  EXPECT_FALSE(w.built);
}

TEST(Compose, TrustWarningFollowsFrom) {
  auto w = compose_msg_event_with_warning("b", "a", "hi", "new sender");
  EXPECT_TRUE(w.built);
  EXPECT_EQ(w.text, R"(<EVENT type="msg" from="a" trust-warning="new sender">hi</EVENT>)");
}

TEST(Compose, ShortBlockIsOneChunkLongOneIsCut) {
  auto one = compose_msg_event_chunks("b", "a", "short");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], compose_msg_event("b", "a", "short"));
  auto many = compose_msg_event_chunks("b", "a", std::string(1500, 'x'));
  EXPECT_GT(many.size(), 1u);
  for (const auto& c : many) EXPECT_LE(c.size(), kChunkMaxBytes);
}

// ---- Spooled notification filter ----

struct NotifDb {
  test::MsgHome home;
  db::Connection conn = std::move(*notif::open_notifs());
  epoch::EpochCounter epoch = epoch::load_epoch();

  std::string post(std::optional<std::uint64_t> expires = std::nullopt) {
    auto row = notif::post_notif(conn.get(), "node", epoch, "lab", "agent", "a", "body", notif::NotifScope::Subnet,
                                 std::nullopt, expires);
    EXPECT_TRUE(row);
    return row->notif_id;
  }
};

std::string notify(std::string_view id) {
  return R"(<EVENT type="notify" notif_id=")" + std::string(id) + R"(">x</EVENT>)";
}

std::vector<std::string> filtered(const std::vector<std::string>& bodies) {
  return filter_spooled_notifies(bodies, [](const std::string& s) -> std::string_view { return s; });
}

TEST(NotifyFilter, ListWithoutNotifiesIsUnchangedEvenWithoutADatabase) {
  test::TempDir d;
  test::write_file(d.path() / "file", "");
  test::ScopedEnv home("KIV_HOME", (d.path() / "file").string());  // no database can live here
  emit::Capture cap;
  std::vector<std::string> in = {"plain", R"(<EVENT type="msg" from="a">m</EVENT>)"};
  EXPECT_EQ(filtered(in), in);
  EXPECT_TRUE(cap.text().empty());
}

TEST(NotifyFilter, SecondCopyOfALiveNotifIsDeduped) {
  NotifDb db;
  auto id = db.post();
  emit::Capture cap;
  EXPECT_EQ(filtered({notify(id), "between", notify(id)}), (std::vector<std::string>{notify(id), "between"}));
  EXPECT_EQ(cap.lines(), std::vector<std::string>{std::string(kDedupNotice)});
}

TEST(NotifyFilter, DismissedOrExpiredRowsAreStale) {
  NotifDb db;
  auto dismissed = db.post();
  ASSERT_TRUE(notif::dismiss_notif(db.conn.get(), dismissed));
  auto expired = db.post(1);
  auto live = db.post();
  emit::Capture cap;
  EXPECT_EQ(filtered({notify(dismissed), notify(expired), notify(live)}), std::vector<std::string>{notify(live)});
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{std::string(kStaleNotice), std::string(kStaleNotice)}));
}

TEST(NotifyFilter, GoneRowIsStaleThenItsCopyIsADuplicate) {
  NotifDb db;
  emit::Capture cap;
  EXPECT_TRUE(filtered({notify("node:99"), notify("node:99")}).empty());
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{std::string(kStaleNotice), std::string(kDedupNotice)}));
}

TEST(NotifyFilter, NotifyWithoutAnIdIsKept) {
  NotifDb db;
  std::vector<std::string> in = {R"(<EVENT type="notify">no id</EVENT>)"};
  EXPECT_EQ(filtered(in), in);
}

}  // namespace
}  // namespace kiv::compose

#include "msg/ring.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "msg/listener.hpp"
#include "msg/msg_fixture.hpp"
#include "msg/ready.hpp"
#include "store/delivery/registry.hpp"
#include "support/support.hpp"

namespace kiv::ring {
namespace {

using namespace std::chrono_literals;
using test::MsgHome;

template <class T>
const T* as(const RingOutcome& o) {
  return std::get_if<T>(&o);
}

RingOutcome ring(const MsgHome& h, std::string_view target, std::string_view body, std::chrono::seconds wait = 0s,
                 std::string_view ringer = "r") {
  return ring_and_wait(target, ringer, std::nullopt, body, wait, h.root());
}

// Answers the ring perch of `ringer` once it is listening, by `answer`.
template <class Answer>
std::jthread replier(const MsgHome& h, std::string ringer, Answer answer) {
  return std::jthread([&h, ringer, answer] {
    ASSERT_TRUE(test::wait_until([&] { return registry::agent_address(ringer, h.root()).has_value(); }));
    answer();
  });
}

TEST(Ring, BlankBodyIsEmpty) {
  MsgHome h;
  h.record("t");
  EXPECT_TRUE(as<outcome::EmptyBody>(ring(h, "t", "  \n")));
  EXPECT_TRUE(h.spool_rows("t").empty());
}

TEST(Ring, TargetWithoutPerchIsNoPerchAndNothingIsMade) {
  MsgHome h;
  EXPECT_TRUE(as<outcome::NoPerch>(ring(h, "nobody", "hi")));
  EXPECT_FALSE(std::filesystem::exists(h.perch("r")));
}

TEST(Ring, QueuedMessageWithoutReplyEndsQueuedNoReplyAndCleansUp) {
  MsgHome h;
  h.record("t");
  EXPECT_TRUE(as<outcome::QueuedNoReply>(ring(h, "t", "hi")));
  ASSERT_EQ(h.spool_rows("t").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(h.perch("r")));
  EXPECT_FALSE(registry::agent_address("r", h.root()));
}

TEST(Ring, SecondRingBySameIdStillWaits) {
  MsgHome h;
  h.record("t");
  EXPECT_TRUE(as<outcome::QueuedNoReply>(ring(h, "t", "one")));
  EXPECT_TRUE(as<outcome::QueuedNoReply>(ring(h, "t", "two")));
}

TEST(Ring, ReplyThroughTheRingListener) {
  MsgHome h;
  auto target = listener::register_ready_agent("t", std::nullopt);
  ASSERT_TRUE(target);
  auto answer = replier(h, "r", [&] {
    ASSERT_TRUE(test::wait_until([&] { return ready::recv(*target).has_value(); }));
    EXPECT_TRUE(listener::send_to_ready_agent("r", "t", "pong", h.root()));
  });
  auto out = ring(h, "t", "ping", 30s);
  auto* reply = as<outcome::Reply>(out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from, "t");
  EXPECT_EQ(reply->body, "pong");
}

TEST(Ring, ReplyQueuedInTheRingersSpoolStillCounts) {
  MsgHome h;
  h.record("t");
  auto answer = replier(h, "r", [&] { ASSERT_TRUE(spool::enqueue(h.perch("r"), "t", "later")); });
  auto reply_out = ring(h, "t", "ping", 30s);
  auto* reply = as<outcome::Reply>(reply_out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "later");
  EXPECT_FALSE(std::filesystem::exists(h.perch("r")));
}

TEST(Ring, RingerWithStrayFileDeliversAndDoesNotWait) {
  MsgHome h;
  h.record("t");
  std::filesystem::create_directories(h.perch("r"));
  test::write_file(h.perch("r") / "stray", "x");
  auto exists_out = ring(h, "t", "hi", 30s);
  auto* exists = as<outcome::RingerPerchExists>(exists_out);
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->reason, "perch content");
  EXPECT_TRUE(exists->queued);
  EXPECT_EQ(h.spool_rows("t").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(h.perch("r") / "stray"));
}

TEST(Ring, RingerWithEmptyDirIsStaleAndTheDirStays) {
  MsgHome h;
  h.record("t");
  std::filesystem::create_directories(h.perch("r"));
  auto stale_out = ring(h, "t", "hi", 30s);
  auto* stale = as<outcome::RingerStaleDir>(stale_out);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->path, h.perch("r"));
  EXPECT_TRUE(std::filesystem::is_directory(h.perch("r")));
}

TEST(Ring, ReadyRingerIsHandedOverWithoutWaiting) {
  MsgHome h;
  h.record("t");
  auto ringer = listener::register_ready_agent("r", std::nullopt);
  ASSERT_TRUE(ringer);
  EXPECT_TRUE(as<outcome::HandedToReadyRinger>(ring(h, "t", "hi", 30s)));
}

TEST(Ring, PerchThatCannotBeMadeDeliversNothing) {
  MsgHome h;
  h.record("t");
  h.record("p");
  test::write_file(h.perch("p") / "nested", "a file where the nested directory goes");
  auto failed_out = ring(h, "t", "hi", 30s, "p-w1");
  auto* failed = as<outcome::NotDelivered>(failed_out);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(h.spool_rows("t").empty());
}

TEST(RingPerchState, ClassifiesWhatItFinds) {
  test::TempDir d;
  auto p = d.path() / "r";
  EXPECT_EQ(ring_perch_state(p).kind, PerchState::Kind::Absent);
  std::filesystem::create_directory(p);
  EXPECT_EQ(ring_perch_state(p).kind, PerchState::Kind::EmptyDir);
  test::write_file(p / "spool.db", "");
  EXPECT_EQ(ring_perch_state(p).reason, "spool");
  test::write_file(p / "info.json", "{}");
  EXPECT_EQ(ring_perch_state(p).reason, "record");
}

}  // namespace
}  // namespace kiv::ring

#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrder) {
  Channel<int> ch;
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<std::string> ch;
  ch.send("a");
  ch.close();
  EXPECT_FALSE(ch.send("b"));
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(1h), std::nullopt);  // closed: no waiting
}

TEST(Channel, TimeoutReturnsNothingWhileOpen) {
  Channel<int> ch;
  EXPECT_EQ(ch.recv_for(10ms), std::nullopt);
  EXPECT_FALSE(ch.closed());
  EXPECT_EQ(ch.recv_until(std::chrono::steady_clock::now() - 1s), std::nullopt);
  ch.send(3);
  EXPECT_EQ(ch.recv_until(std::chrono::steady_clock::now() - 1s), 3);  // a queued value needs no wait
}

TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> ch;
  Channel<std::optional<int>> got;
  Channel<bool> started;
  auto t = spawn("chan-recv", [&] {
    started.send(true);
    got.send(ch.recv());
  });
  ASSERT_EQ(started.recv_for(10s), true);
  ch.close();
  auto r = got.recv_for(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(Channel, StopTokenWakesAReceiver) {
  Channel<int> ch;
  Channel<bool> ended;
  auto t = spawn("chan-stop", [&](std::stop_token stop) { ended.send(!ch.recv(stop).has_value()); });
  t.request_stop();
  EXPECT_EQ(ended.recv_for(10s), true);
}

TEST(Channel, ManyProducersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  Channel<int> ch;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn("chan-send", [&ch, p] {
      for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
    }));
  }
  std::set<int> seen;
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = ch.recv_for(10s);
    ASSERT_TRUE(v);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
}

}  // namespace
}  // namespace kiv

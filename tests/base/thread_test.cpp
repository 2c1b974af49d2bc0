#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "base/channel.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

std::string current_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Spawn, NamesTheThreadCutTo15Bytes) {
  Channel<std::string> names;
  spawn("kiv-short", [&] { names.send(current_name()); }).join();
  spawn("kiv-broker-network-host", [&] { names.send(current_name()); }).join();
  EXPECT_EQ(names.recv_for(10s), "kiv-short");
  EXPECT_EQ(names.recv_for(10s), "kiv-broker-netw");
}

TEST(Spawn, PassesTheStopToken) {
  Channel<bool> stopped;
  auto t = spawn("kiv-stop", [&](std::stop_token stop) {
    Channel<int> never;
    never.recv(stop);
    stopped.send(stop.stop_requested());
  });
  t.request_stop();
  EXPECT_EQ(stopped.recv_for(10s), true);
}

TEST(SpawnDeathTest, AThrowingBodyEndsTheProcessAsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn("kiv-boom", [] { throw std::runtime_error("it broke"); }).join(),
              ::testing::ExitedWithCode(panic::kPanicExitCode), "thread 'kiv-boom' panicked:\nit broke");
}

}  // namespace
}  // namespace kiv

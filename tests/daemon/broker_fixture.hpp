// Test fixture for the broker: a home and a private runtime directory, a
// broker state bound on its own socket, and connections served by the real
// dispatcher on threads that the fixture waits for at its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "daemon/brain.hpp"
#include "daemon/broker/dispatch.hpp"
#include "daemon/codec.hpp"
#include "daemon/transport.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {

inline constexpr const char* kBrokerSocket = "kiv-daemon-broker-00000000000000b5.sock";

class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() : runtime_("XDG_RUNTIME_DIR", (tmp_.path() / "rt").string()) {
    std::filesystem::create_directories(tmp_.path() / "rt");
  }

  void SetUp() override {
    auto built = broker::build_broker(kBrokerSocket, home_.path() / "daemon-effects.log");
    ASSERT_TRUE(built) << built.error().text();
    state_ = *built;
  }

  // Serves the next connection of the listener with the dispatcher; the
  // client must have connected already. The result is kept for `served`.
  std::shared_future<std::expected<void, codec::Error>> serve_one() {
    auto accepted = state_->listener.accept(std::chrono::seconds(10)).value();
    auto done = std::async(std::launch::async, [state = state_, conn = std::move(accepted)]() mutable {
                  return broker::broker_dispatch(std::move(state), std::move(conn));
                }).share();
    served_.push_back(done);
    return done;
  }

  // A Brain client served by the dispatcher.
  brain::Brain brain_client() {
    auto client = brain::brain_connect(kBrokerSocket);
    EXPECT_TRUE(client) << client.error().text();
    serve_one();
    return std::move(*client);
  }

  // A raw connection, after its hello, served by the dispatcher.
  localsock::Stream raw_client() {
    auto stream = transport::connect(kBrokerSocket).value();
    EXPECT_TRUE(transport::transport_hello_connect(stream, frame::Role::Brain));
    serve_one();
    stream.set_read_timeout(std::chrono::seconds(10));
    return stream;
  }

  TempDir tmp_;
  ScopedHome home_;
  ScopedEnv runtime_;
  std::shared_ptr<broker::BrokerState> state_;
  // Last: waited for first at the end, once every client of the test is gone.
  std::vector<std::shared_future<std::expected<void, codec::Error>>> served_;
};

// One request and its one answer on a raw connection.
inline frame::Envelope ask(localsock::Stream& stream, std::string_view kind, frame::Json payload = nullptr) {
  EXPECT_TRUE(codec::write_frame(stream, frame::Envelope::make(std::string(kind), std::move(payload))));
  auto answer = codec::read_frame(stream);
  EXPECT_TRUE(answer) << answer.error().text();
  return answer ? *answer : frame::Envelope{};
}

}  // namespace kiv::test

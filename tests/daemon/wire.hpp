// Test fixture for the daemon wire: a private runtime directory for the
// sockets of each case and a connected client/server pair of streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/localsock.hpp"
#include "support/support.hpp"

namespace kiv::test {

inline constexpr const char* kTestSocket = "kiv-daemon-broker-00000000000000aa.sock";

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

  // A connected pair: {client, server}.
  std::pair<localsock::Stream, localsock::Stream> pair() {
    if (!listener_) listener_.emplace(std::move(localsock::listen(kTestSocket).value()));
    auto client = localsock::connect(kTestSocket).value();
    auto server = listener_->accept(std::chrono::seconds(10)).value();
    return {std::move(client), std::move(server)};
  }

  TempDir tmp_;
  std::optional<std::string> saved_;
  std::optional<localsock::Listener> listener_;
};

}  // namespace kiv::test

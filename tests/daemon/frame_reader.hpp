// Reading what the broker writes to one client, for the broker and session
// host fixtures.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "daemon/codec.hpp"
#include "platform/localsock.hpp"

namespace kiv::test {

// The next frame on `stream`, within the stream's read timeout; an empty
// kind when none came.
inline frame::Envelope next_frame(localsock::Stream& stream) {
  auto env = codec::read_frame(stream);
  EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().text());
  return env ? std::move(*env) : frame::Envelope{};
}

// The envelope a serialised frame holds, as its reader would see it.
inline frame::Envelope decoded(const codec::EncodedFrame& frame) {
  auto env = frame::envelope_from_json(frame.body());
  EXPECT_TRUE(env.has_value()) << (env ? "" : env.error());
  return env ? std::move(*env) : frame::Envelope{};
}

// Frames on `stream` up to and including the first of `kind`.
inline std::vector<frame::Envelope> frames_until(localsock::Stream& stream, std::string_view kind) {
  std::vector<frame::Envelope> seen;
  do {
    seen.push_back(next_frame(stream));
  } while (seen.back().kind != kind && !seen.back().kind.empty());
  return seen;
}

}  // namespace kiv::test

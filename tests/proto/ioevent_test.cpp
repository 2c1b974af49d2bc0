#include "proto/ioevent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::ioevent {
namespace {

TEST(IoEvent, KindWordsAreExact) {
  for (const auto w :
       {"USER_INPUT", "AGENT_OUTPUT", "MSG_IN", "MSG_OUT", "COMMUNE", "COMMUNE_FAIL", "TOOL_USE"}) {
    EXPECT_TRUE(is_io_event_kind(w)) << w;
  }
  for (const auto w : {"user_input", "MSG", "", "TOOL_USE "}) EXPECT_FALSE(is_io_event_kind(w)) << w;
}

TEST(IoEvent, SessionTriggers) {
  for (const auto w : {"boot", "clear", "compact"}) EXPECT_TRUE(is_session_trigger(w)) << w;
  for (const auto w : {"Boot", "resume", ""}) EXPECT_FALSE(is_session_trigger(w)) << w;
}

TEST(IoEvent, CapKeepsShortPayloads) {
  const std::string exact(kPayloadCapBytes, 'x');
  const auto r = cap_payload(exact);
  EXPECT_EQ(r.text, exact);
  EXPECT_FALSE(r.truncated);
}

TEST(IoEvent, CapCutsOnACharacterBoundary) {
  // Byte 16383 begins a two-byte character that straddles the cap.
  const std::string payload = std::string(kPayloadCapBytes - 1, 'x') + "\u00e9";
  ASSERT_EQ(payload.size(), kPayloadCapBytes + 1);
  const auto r = cap_payload(payload);
  EXPECT_EQ(r.text.size(), kPayloadCapBytes - 1);
  EXPECT_TRUE(r.truncated);

  const std::string ascii(kPayloadCapBytes + 10, 'y');
  const auto a = cap_payload(ascii);
  EXPECT_EQ(a.text.size(), kPayloadCapBytes);
  EXPECT_TRUE(a.truncated);
}

}  // namespace
}  // namespace kiv::ioevent

// The word lists that travel with I/O events, and the cap on a logged payload.
//
// I/O event kinds and session triggers are fixed words compared exactly
// (case-sensitive). A payload kept in the I/O event log is cut to at most
// kPayloadCapBytes on a UTF-8 character boundary, and the cut is reported so
// the log row can record it. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::ioevent {

inline constexpr std::array<std::string_view, 7> kIoEventKinds = {
    "USER_INPUT", "AGENT_OUTPUT", "MSG_IN", "MSG_OUT", "COMMUNE", "COMMUNE_FAIL", "TOOL_USE"};
inline constexpr std::array<std::string_view, 3> kSessionTriggers = {"boot", "clear", "compact"};
inline constexpr std::size_t kPayloadCapBytes = 16384;

bool is_io_event_kind(std::string_view text);
bool is_session_trigger(std::string_view text);

struct CappedPayload {
  std::string text;
  bool truncated = false;  // true when `text` is a cut of the input
};

// `payload` unchanged when it has at most kPayloadCapBytes bytes; otherwise
// its longest prefix of at most that many bytes ending on a character boundary.
CappedPayload cap_payload(std::string_view payload);

}  // namespace kiv::ioevent

#include "proto/ioevent.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace kiv::ioevent {

bool is_io_event_kind(std::string_view text) {
  return std::ranges::find(kIoEventKinds, text) != kIoEventKinds.end();
}

bool is_session_trigger(std::string_view text) {
  return std::ranges::find(kSessionTriggers, text) != kSessionTriggers.end();
}

CappedPayload cap_payload(std::string_view payload) {
  if (payload.size() <= kPayloadCapBytes) return {std::string(payload), false};
  std::size_t end = kPayloadCapBytes;
  while (end > 0 && !utf8::is_boundary(payload, end)) --end;
  return {std::string(payload.substr(0, end)), true};
}

}  // namespace kiv::ioevent

// What an agent is shown of a message, and which drained notifications are
// still worth showing.
//
// Composition: whatever road a message took, the receiver sees one event
// block of type "msg" whose "from" names the sender, followed by the sidecar
// attributes that only the receiving side adds: "mnemonics-json" (the monics
// the receiver holds about the sender that this message reveals) and
// "trust-warning" (given by the caller). A body that already is an event
// block passes through unchanged. The chunked form cuts the result into
// parts of at most kChunkMaxBytes for line-oriented printing.
//
// The spooled-notification filter drops drained "notify" blocks whose
// notification row is gone, dismissed or expired, and second copies of one
// notification within one drain, each with one notice on standard error;
// every other message passes untouched and in order.
//
// Nothing is cached; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::compose {

inline constexpr std::size_t kChunkMaxBytes = 400;

inline constexpr std::string_view kStaleNotice =
    "NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row [REQ-NOTIF-DRAIN-ROW-VALIDITY]";
inline constexpr std::string_view kDedupNotice =
    "NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain [REQ-NOTIF-DRAIN-ROW-VALIDITY]";

std::string compose_msg_event(std::string_view receiver, std::string_view sender, std::string_view body);
std::vector<std::string> compose_msg_event_chunks(std::string_view receiver, std::string_view sender,
                                                  std::string_view body);

struct Composed {
  std::string text;
  bool built = false;  // false when the body was an event block passed through
};
Composed compose_msg_event_with_warning(std::string_view receiver, std::string_view sender, std::string_view body,
                                        std::optional<std::string_view> trust_warning);

// How the filter sees one drained body.
struct SpooledNotify {
  bool is_notify = false;               // an event block of type "notify"
  std::optional<std::string> notif_id;  // its "notif_id" attribute
};
SpooledNotify classify_spooled_notify(std::string_view body);

// For each body in order, whether the filter keeps it (see above). Opens the
// notification database only when some body is a notify block.
std::vector<bool> spooled_notify_keep_flags(const std::vector<std::string_view>& bodies);

// The kept messages in their order; `body_of` gives a message's body text.
template <class T, class BodyOf>
std::vector<T> filter_spooled_notifies(std::vector<T> messages, BodyOf body_of) {
  std::vector<std::string_view> bodies;
  bodies.reserve(messages.size());
  for (const auto& m : messages) bodies.emplace_back(body_of(m));
  auto keep = spooled_notify_keep_flags(bodies);
  std::vector<T> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(messages[i]));
  }
  return kept;
}

}  // namespace kiv::compose

// The ring: send one message to an endpoint of this node and wait for the
// reply on a short-lived perch of the ringer's own.
//
// When the ringer has no perch, the ring makes one for the duration of the
// call (record, ready marker, a listener polled every kRingPollTimeout) so
// that a reply reaches it by either road: straight to that listener, or into
// the ring perch's spool. The directory is created exclusively, so two rings
// under one ringer id never share it, and the ring removes only what it made.
// A ringer that is ready itself, or whose perch exists, gets the message sent
// and no wait. Admission of the sender is applied here (surface "MSG").
//
// The ring prints nothing; its caller reports the outcome. One thread; it
// blocks for up to the wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::ring {

inline constexpr std::chrono::milliseconds kRingPollTimeout{50};
inline constexpr std::chrono::milliseconds kRingPause{50};

namespace outcome {
struct Reply {
  std::string from;
  std::string body;
};
struct TimedOut {};             // handed to the target's listener; no reply in time
struct QueuedNoReply {};        // queued in the target's spool; no reply in time
struct Refused {};              // admission refused the sender; nothing sent or queued
struct HandedToReadyRinger {};  // the ringer listens itself; sent or queued, no wait
struct RingerPerchExists {
  std::string reason;  // "record", "spool", "unreadable perch dir", "perch content", "perch created concurrently"
  bool queued = false;
};
struct RingerStaleDir {
  std::filesystem::path path;
  bool queued = false;
};
struct NoPerch {};    // the target is neither ready and online nor has a record
struct EmptyBody {};  // the trimmed body is empty
// Nothing was sent or queued: the ring perch could not be set up, or the
// target's spool could not be written.
struct NotDelivered {
  std::string reason;
};
}  // namespace outcome

using RingOutcome = std::variant<outcome::Reply, outcome::TimedOut, outcome::QueuedNoReply, outcome::Refused,
                                 outcome::HandedToReadyRinger, outcome::RingerPerchExists, outcome::RingerStaleDir,
                                 outcome::NoPerch, outcome::EmptyBody, outcome::NotDelivered>;

// How the ringer's perch directory looks before a ring.
struct PerchState {
  enum class Kind { Absent, InUse, EmptyDir };
  Kind kind = Kind::Absent;
  std::string reason;  // InUse: "record", "spool", "unreadable perch dir" or "perch content"
};
PerchState ring_perch_state(const std::filesystem::path& perch);

// Rings `target` from `ringer`; `admission_sender` is the proven sender that
// admission judges (never the claimed ringer id). `root` is the perch root.
RingOutcome ring_and_wait(std::string_view target, std::string_view ringer,
                          std::optional<std::string_view> admission_sender, std::string_view body,
                          std::chrono::seconds wait, const std::filesystem::path& root);

// Removes what a ring perch holds (ready marker, record and its lock, spool
// files and marker) and then the directory when it is empty; failures ignored.
void remove_ring_perch(const std::filesystem::path& perch);

}  // namespace kiv::ring

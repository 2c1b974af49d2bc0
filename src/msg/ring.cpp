#include "msg/ring.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "msg/listener.hpp"
#include "msg/ready.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "store/trust/access_admit.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/delivery/spool.hpp"

namespace kiv::ring {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMsgSurface = "MSG";
constexpr std::string_view kRingStarted = "once";
constexpr std::string_view kRingSession = "ring";

// Files a ring perch can come to hold: what the ring writes, the record's
// lock, and what a spooled reply leaves (the database, its journals, the
// has-messages marker).
constexpr std::string_view kRingPerchFiles[] = {listener::kReadyMarkerFile, info::kInfoFile,   info::kLockFile,
                                                spool::kSpoolFile,          "spool.db-wal",    "spool.db-shm",
                                                "spool.db-journal",         spool::kMarkerFile};

// The moment `wait` from now, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::seconds wait) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  if (wait >= room) return std::chrono::steady_clock::time_point::max();
  return now + wait;
}

// Sends through `send_or_enqueue` and hands the queued flag to `make`.
template <class Make>
RingOutcome deliver_then(std::string_view target, std::string_view ringer, std::string_view body, const fs::path& root,
                         Make make) {
  auto queued = listener::send_or_enqueue(target, ringer, body, root);
  if (!queued) return outcome::NotDelivered{queued.error().text()};
  return make(*queued);
}

// Record, marker and listener of a fresh ring perch; the error text otherwise.
std::expected<listener::LoopbackListener, std::string> ring_ready_agent(std::string_view ringer,
                                                                        const fs::path& perch) {
  auto record =
      info::new_info_json(std::string(ringer), std::string(kRingStarted), static_cast<std::uint32_t>(::getpid()),
                          std::string(kRingSession), std::string(listener::kReadyAgentState));
  if (auto w = info::update_info_locked(perch, record); !w) return std::unexpected(w.error().text());
  if (auto w = fileio::write_file(perch::ready_marker_in(perch), ""); !w) return std::unexpected(w.error().text());
  return listener::bind_with_poll_timeout(ringer, kRingPollTimeout);
}

}  // namespace

PerchState ring_perch_state(const fs::path& perch) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(perch, ec))) return {};
  if (fs::exists(perch / info::kInfoFile, ec)) return {PerchState::Kind::InUse, "record"};
  if (fs::exists(perch / spool::kSpoolFile, ec)) return {PerchState::Kind::InUse, "spool"};
  fs::directory_iterator it(perch, ec);
  if (ec) return {PerchState::Kind::InUse, "unreadable perch dir"};
  if (it != fs::directory_iterator()) return {PerchState::Kind::InUse, "perch content"};
  return {PerchState::Kind::EmptyDir, {}};
}

void remove_ring_perch(const fs::path& perch) {
  std::error_code ec;
  for (auto name : kRingPerchFiles) fs::remove(perch / name, ec);
  fs::remove(perch, ec);  // only removes an empty directory
}

RingOutcome ring_and_wait(std::string_view target, std::string_view ringer,
                          std::optional<std::string_view> admission_sender, std::string_view body,
                          std::chrono::seconds wait, const fs::path& root) {
  std::string_view trimmed = utf8::trim(body);
  if (trimmed.empty()) return outcome::EmptyBody{};
  if (!ready::is_ready_and_online(target) && !listener::has_record(target)) return outcome::NoPerch{};
  if (access::is_refused(access::admit_and_note_outbound(target, kMsgSurface, admission_sender))) {
    return outcome::Refused{};
  }
  if (ready::is_ready_and_online(ringer)) {
    return deliver_then(target, ringer, trimmed, root,
                        [](bool) -> RingOutcome { return outcome::HandedToReadyRinger{}; });
  }

  auto perch_dir = perch::perch_dir(ringer);
  if (!perch_dir) return outcome::NotDelivered{perch_dir.error().text()};
  const fs::path perch = *perch_dir;
  auto state = ring_perch_state(perch);
  if (state.kind == PerchState::Kind::InUse) {
    return deliver_then(target, ringer, trimmed, root, [&](bool q) -> RingOutcome {
      return outcome::RingerPerchExists{state.reason, q};
    });
  }
  if (state.kind == PerchState::Kind::EmptyDir) {
    return deliver_then(target, ringer, trimmed, root, [&](bool q) -> RingOutcome {
      return outcome::RingerStaleDir{perch, q};
    });
  }

  auto parent = homedir::create_dirs(perch.parent_path());
  auto created = parent ? homedir::create_dir(perch) : std::unexpected(parent.error());
  if (created && !*created) {
    return deliver_then(target, ringer, trimmed, root, [](bool q) -> RingOutcome {
      return outcome::RingerPerchExists{"perch created concurrently", q};
    });
  }
  if (!created) {
    return outcome::NotDelivered{"cannot create ring perch " + perch.string() + ": " + created.error().reason};
  }
  auto listener = ring_ready_agent(ringer, perch);
  if (!listener) {
    remove_ring_perch(perch);
    return outcome::NotDelivered{listener.error()};
  }

  RingOutcome result = outcome::TimedOut{};
  if (auto queued = listener::send_or_enqueue(target, ringer, trimmed, root); !queued) {
    result = outcome::NotDelivered{queued.error().text()};
  } else {
    const auto deadline = deadline_after(wait);
    for (;;) {
      if (auto got = listener::recv_once(*listener)) {
        got->ack();  // on receipt: the reply is printed by the ring's caller, after the ring perch is gone
        result = outcome::Reply{std::move(got->frame.from), std::move(got->frame.body)};
        break;
      }
      if (auto taken = spool::first_pending(perch, std::nullopt); taken && *taken) {
        result = outcome::Reply{std::move((*taken)->from), std::move((*taken)->body)};
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result = *queued ? RingOutcome{outcome::QueuedNoReply{}} : RingOutcome{outcome::TimedOut{}};
        break;
      }
      std::this_thread::sleep_for(kRingPause);  // the spool's poll cadence
    }
  }
  listener::unregister(*listener);
  remove_ring_perch(perch);
  return result;
}

}  // namespace kiv::ring

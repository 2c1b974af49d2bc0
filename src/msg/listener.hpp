// Ready listeners and direct delivery on this node.
//
// An endpoint becomes ready by registering: its perch gets a fresh record, a
// "ready" marker and a row in the agents registry naming a TCP port on
// 127.0.0.1 where a LoopbackListener waits. A sender on this machine looks
// the port up, connects, writes one frame (msg/wire.hpp) and waits for the
// listener's acknowledgement; without it the message goes to the target's
// spool, so a message is reported handed over only when the listener took it.
// The receiver acknowledges only once it has written the message out, so a
// receiver killed in between leaves the message with its sender.
//
// The spool backlog a registration takes is held in flight for this process
// (store/delivery/spool.hpp) until the receiver confirms it was written out; if the
// process dies first, the next take gives it back.
//
// An accept that fails for another reason than the one connection's own (out
// of descriptors or memory above all) is said once per run of failures
// through the notice emitter and backed off (kAcceptBackoff), so a listener
// neither spins on the waiting connection nor stops.
//
// The listener trusts nobody's word: it serves only connections whose socket
// belongs to this user (or root), bounds how long a connected sender may take
// to write its frame (kFrameReadTimeout), and treats the frame's sender id
// as a label the sender declared, never as a proven identity.
//
// Deliver-or-queue chooses between the listener and the spool by the
// delivery window: only "active_only" tries the listener; "default" and
// "idle_only" always spool (a ready listener drains its spool). A spool write
// that fails is returned as an error: a message is never reported queued
// unless it is stored.
//
// Registry rows are written through SQLite (store/delivery/registry.hpp); a listener
// and a ReadyAgent are used by one thread and unregister when destroyed.
// Bookkeeping side effects (session log, invalidations, visibility saves,
// registry clean-ups) are best effort and never fail an operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg/loopsock.hpp"
#include "msg/wire.hpp"
#include "store/mechanics/db.hpp"
#include "store/endpoint/info.hpp"
#include "store/delivery/spool.hpp"

namespace kiv::listener {

namespace fs = std::filesystem;

// How long one receive of a ready registration waits for a sender.
inline constexpr std::chrono::milliseconds kReadyPollTimeout{200};
// How long a sender waits for the listener to take its connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How long an accepted sender may take to write its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadTimeout{5000};
// How long a sender waits, after connecting, for its frame to be written
// and acknowledged.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};
// How long a receive pauses after an accept failed and left its connection
// waiting.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

inline constexpr std::string_view kReadyAgentState = "ready_agent";
inline constexpr std::string_view kReadyMarkerFile = "ready";

class LoopbackListener;

// A frame read whole from a sender that still waits for its acknowledgement.
// Acknowledge once the message is written out; dropped unacknowledged, the
// connection closes and the sender keeps the message (it spools it).
class Received {
 public:
  wire::MsgFrame frame;

  // Writes the acknowledgement byte and closes the connection; a sender that
  // stopped waiting has spooled the message already (a duplicate, no loss).
  void ack();

 private:
  friend std::optional<Received> recv_once(LoopbackListener&);
  Received(wire::MsgFrame f, loopsock::Conn conn) : frame(std::move(f)), conn_(std::move(conn)) {}
  std::optional<loopsock::Conn> conn_;  // none once acknowledged
};

class LoopbackListener {
 public:
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  // Deletes the registry row unless `unregister` already did.
  ~LoopbackListener();

  const std::string& id() const { return id_; }
  const fs::path& root() const { return root_; }
  const fs::path& perch() const { return perch_; }
  const std::string& address() const { return address_; }
  int poll_timeout_ms() const { return poll_timeout_ms_; }
  bool removed() const { return removed_; }

 private:
  friend std::expected<LoopbackListener, std::string> bind_loopback_listener(std::string_view, int);
  friend std::optional<Received> recv_once(LoopbackListener&);
  friend void unregister(LoopbackListener&);
  LoopbackListener(std::string id, fs::path root, fs::path perch, loopsock::Listener socket, std::string address,
                   int poll_timeout_ms);

  std::string id_;
  fs::path root_;   // the perch root, where the agents registry lives
  fs::path perch_;  // the endpoint's perch directory
  loopsock::Listener socket_;
  std::string address_;  // "127.0.0.1:<port>", as registered
  int poll_timeout_ms_ = 0;
  bool removed_ = false;
  bool accept_failing_ = false;  // the last accept failed and left its connection waiting (said once)
  // The agents registry, kept open for the listener's life so that a
  // sender's look-up is never the last close, which would checkpoint its
  // journal and delete it. None when it could not be opened (nothing else
  // depends on it).
  std::optional<db::Connection> registry_held_open_;
};

// Binds 127.0.0.1 on a free port and registers it for `id` in the agents
// registry under the perch root. Error texts: the id's refusal, "Failed to
// bind TCP listener: ...", "Failed to get local address: ...", "Failed to
// register address: ...".
std::expected<LoopbackListener, std::string> bind_loopback_listener(std::string_view id, int poll_timeout_ms);
// The same with the poll time-out as a duration (whole milliseconds, capped
// at 2147483647).
std::expected<LoopbackListener, std::string> bind_with_poll_timeout(std::string_view id,
                                                                    std::chrono::milliseconds poll_timeout);
// Waits up to the poll time-out for one sender and reads its frame; none on
// time-out and on every failure (a refused peer, a slow or broken sender, a
// bad frame, a failed accept). The connection stays open in the result until
// the caller acknowledges or drops it.
std::optional<Received> recv_once(LoopbackListener& listener);
// Deletes the registry row of the listener's id (result ignored).
void unregister(LoopbackListener& listener);

// A ready registration.
class ReadyAgent {
 public:
  ReadyAgent(std::string id, LoopbackListener listener, fs::path perch, std::vector<spool::MessageRow> backlog);
  ReadyAgent(ReadyAgent&& other) noexcept;
  ReadyAgent& operator=(ReadyAgent&&) = delete;
  // Runs `ready::close` unless it ran.
  ~ReadyAgent();

  std::string id;
  LoopbackListener listener;
  fs::path perch;
  std::vector<spool::MessageRow> backlog;  // held from the spool at registration, in spool order
  // Kept open for the agent's life, so that a sender's enqueue is never the
  // last close, which would checkpoint the journal and delete it: a third of
  // the cost per message. None when it could not be opened (nothing else
  // depends on it).
  std::optional<db::Connection> spool_held_open;
  bool closed = false;
};

// Registers `id` as a ready agent (record, marker, session log entry,
// invalidation, listener, backlog claim). The first failure ends it with its
// text; what was written before stays.
std::expected<ReadyAgent, std::string> register_ready_agent(std::string_view id,
                                                            std::optional<std::string_view> subnet);

// ---- Delivery ----

// The result code of local delivery; the numbers never change.
enum class DeliveryResult : std::uint8_t { Sent = 0, Queued = 1, NoPerch = 2, Empty = 3 };

// A target endpoint as one delivery sees it, read once (`ready::read_target`)
// and handed to every step that asks about it, so that its record and its
// process are read once however many steps ask.
struct Target {
  std::string id;
  std::optional<fs::path> perch;  // none when the id cannot name a perch
  // `ready::is_ready_and_online` as it was when read.
  bool ready_and_online = false;
  // The typed record, from the same read; read only when the ready marker
  // exists (none also when it does not read).
  std::optional<info::InfoJson> record;
};

// Trimmed of white space; an event block with sidecar attributes loses them
// (only the receiving side adds those).
std::string normalize_body(std::string_view body);
// Whether the endpoint's `info.json` exists.
bool has_record(std::string_view id);

// Hands one message to the target's ready listener; true only when the
// listener acknowledged it. A failed connection removes the target's registry
// row when its registered process is gone.
bool send_to_ready_agent(std::string_view target, std::string_view sender, std::string_view body, const fs::path& root);
// The deliver-or-queue decision with a delivery window and ephemeral mark.
std::expected<DeliveryResult, spool::Error> deliver_or_queue(std::string_view target, std::string_view sender,
                                                             std::string_view body, const fs::path& root,
                                                             std::string_view window, bool ephemeral);
// The same for a target already read.
std::expected<DeliveryResult, spool::Error> deliver_or_queue(const Target& target, std::string_view sender,
                                                             std::string_view body, const fs::path& root,
                                                             std::string_view window, bool ephemeral);
// Tries the listener first, else queues with window "default".
std::expected<DeliveryResult, spool::Error> deliver_or_queue_default(std::string_view target, std::string_view sender,
                                                                     std::string_view body, const fs::path& root);
// The listener, else the spool (window "default"): true when queued.
std::expected<bool, spool::Error> send_or_enqueue(std::string_view target, std::string_view sender,
                                                  std::string_view body, const fs::path& root);
// Queues with window "active_only" without trying the listener.
std::expected<DeliveryResult, spool::Error> queue_active_only(std::string_view target, std::string_view sender,
                                                              std::string_view body);

}  // namespace kiv::listener

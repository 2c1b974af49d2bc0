// A hosted session's output and attach state, and the output path that feeds
// it.
//
// `OutputState` is everything the broker keeps about what a session's child
// printed and who watches it: the screen model, the ring of recent output
// chunks with their sequence numbers, the controller slot, the viewers, and
// an open resize transition. It lives behind one lock, the output lock,
// together with it in `SessionOutput`; every function here that takes an
// `OutputState&` requires that lock to be held by the caller, and none of
// them writes to a connection or waits on a party: parties are reached only
// through their bounded queues, which are drained by their writer threads
// (writers.hpp). A frame is serialised once, here, and every party's queue
// holds the same shared bytes. The functions that take a `SessionOutput&`
// take the lock themselves.
//
// The output reader of the session's pseudo-console calls `on_pty_output`
// for every chunk it reads: the chunk gets the next sequence number (0 for
// the first), goes into the ring (at most `ring_capacity` chunks, the oldest
// leaving first), into the screen model, and to every party. A viewer whose
// queue will not take a frame is evicted at once; a controller whose queue
// stays full for `kControllerStallLimit`, or whose writer has gone, is
// dropped. While a resize transition is open (resize.hpp) chunks are ringed
// but held back from the screen and the parties.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/broker/host/queue.hpp"
#include "daemon/codec.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"
#include "term/screen.hpp"

namespace kiv::broker::host {

using Clock = std::chrono::steady_clock;

// Output chunks a session's ring keeps.
inline constexpr std::uint64_t kRingCapacity = 4096;
// Items a controller's queue holds.
inline constexpr std::size_t kControllerQueueCapacity = 4096;
// Frames a viewer's queue holds.
inline constexpr std::size_t kViewerQueueCapacity = 256;
// Viewers one session admits.
inline constexpr std::size_t kMaxViewers = 32;
// A controller whose queue has taken nothing for this long is dropped.
inline constexpr std::chrono::seconds kControllerStallLimit{5};

// One read of the child's output, as read: never split or merged.
struct OutputChunk {
  std::uint64_t seq = 0;
  std::string bytes;
};

// One entry of a controller's queue.
struct ControllerItem {
  enum class Kind { Live, Sync, Exit, Ceremony };
  Kind kind = Kind::Live;
  std::uint64_t seq = 0;  // Live and Sync only
  codec::EncodedFrame wire;
};

// Set by a controller's writer while one of its writes is in flight.
class WriteStartCell {
 public:
  void set(std::optional<Clock::time_point> started) {
    std::lock_guard lk(mu_);
    started_ = started;
  }
  std::optional<Clock::time_point> get() const {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> started_;  // guarded by mu_
};

// Who took the controls away from a controller; read once by its writer.
class RevokedCell {
 public:
  void set(std::string taker) {
    std::lock_guard lk(mu_);
    taker_ = std::move(taker);
  }
  std::optional<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(taker_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> taker_;  // guarded by mu_
};

// A writer thread, which runs detached: dropping a party must never wait on
// a write to its connection. It raises `finished` as it ends.
struct WriterHandle {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  bool done() const { return finished->load(); }
};

// The party that drives the session. Not copied: a copy of its sink would
// keep its queue open after the party was dropped.
struct Controller {
  Controller() = default;
  Controller(Controller&&) = default;
  Controller& operator=(Controller&&) = default;

  QueueSender<ControllerItem> sink;
  std::optional<std::string> by;
  Clock::time_point last_enqueued;  // the last item the output path managed to queue
  std::shared_ptr<conn::BrokerConn> conn;
  std::shared_ptr<WriteStartCell> write_started = std::make_shared<WriteStartCell>();
  WriterHandle writer;
  std::shared_ptr<RevokedCell> revoked_by = std::make_shared<RevokedCell>();
  std::uint64_t gen = 0;
  std::uint64_t from_seq = 0;
  bool ceremony_capable = false;
};

// A party that only watches; not copied, like `Controller`.
struct ViewerEntry {
  ViewerEntry() = default;
  ViewerEntry(ViewerEntry&&) = default;
  ViewerEntry& operator=(ViewerEntry&&) = default;

  QueueSender<codec::EncodedFrame> sink;
  std::optional<std::string> by;
  std::shared_ptr<conn::BrokerConn> conn;
  std::shared_ptr<std::atomic<bool>> evicted = std::make_shared<std::atomic<bool>>(false);
  WriterHandle writer;
};

// Output held during a resize, with the size it was written for.
struct HeldChunk {
  std::string bytes;
  std::uint64_t epoch = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// A resize in flight (resize.hpp).
struct ResizeTransition {
  std::optional<std::uint64_t> first_held_seq;
  std::uint64_t last_held_seq = 0;
  std::vector<HeldChunk> held;
  std::uint64_t old_epoch = 0;
  std::uint64_t new_epoch = 0;
  std::uint64_t held_bytes = 0;
  std::uint64_t overflow_bytes = 0;
  std::uint16_t old_rows = 0;
  std::uint16_t old_cols = 0;
  std::uint16_t new_rows = 0;
  std::uint16_t new_cols = 0;
  bool pty_resized = false;
};

struct OutputState {
  // A fresh state: an empty ring, no parties, every counter at 0.
  OutputState(std::uint64_t session_id, std::optional<std::string> endpoint, std::uint16_t rows,
              std::uint16_t cols, std::uint64_t ring_capacity = kRingCapacity);

  screen::Screen screen;
  std::optional<ResizeTransition> resize;
  std::optional<Controller> controller;
  std::deque<OutputChunk> ring;
  std::optional<std::string> endpoint;  // none for an anonymous session
  // Raised once by every controller attach; a writer whose epoch is no longer
  // current ends as superseded.
  std::shared_ptr<std::atomic<std::uint64_t>> attach_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::map<std::uint64_t, ViewerEntry> viewers;
  // Where a resuming controller should ask for output from; advanced by the
  // controller's writer as it delivers.
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t session_id = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t ring_capacity = kRingCapacity;
  std::uint64_t next_viewer_id = 0;
  std::uint64_t geometry_epoch = 0;
  std::uint64_t presentation_floor = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // Wakes the attach observer whenever the attach fields of the endpoint's
  // record change; empty until the daemon installs it.
  std::function<void()> wake_observer;
  // Set as the session's "exit" is handed to its parties, after its last
  // output (broker/exit.hpp). From then on no party attaches, a resize sends
  // the parties nothing, and the endpoint's attach fields are left to the
  // end's bookkeeping.
  bool ended = false;
};

// OutputState behind its lock.
class SessionOutput {
 public:
  class Locked {
   public:
    OutputState& operator*() const { return *state_; }
    OutputState* operator->() const { return state_; }

   private:
    friend class SessionOutput;
    Locked(std::mutex& mu, OutputState& state) : lock_(mu), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    OutputState* state_;
  };

  explicit SessionOutput(OutputState state) : session_id_(state.session_id), state_(std::move(state)) {}
  SessionOutput(const SessionOutput&) = delete;
  SessionOutput& operator=(const SessionOutput&) = delete;

  // Takes the output lock for as long as the result lives.
  Locked lock() { return Locked(mu_, state_); }
  // The session's id, readable without the lock.
  std::uint64_t session_id() const { return session_id_; }

 private:
  const std::uint64_t session_id_;
  std::mutex mu_;
  OutputState state_;  // guarded by mu_
};

// What appending one chunk found about the controller.
struct AppendResult {
  bool stalled = false;    // the controller is to be dropped
  std::uint64_t epoch = 0;  // the attach epoch it was seen under
};

// The output reader's callback: taps the chunk as "raw", appends it, and
// drops a stalled controller in a second locked step.
void on_pty_output(SessionOutput& output, std::string_view bytes);

// Numbers, rings, screens and offers one chunk; `now` judges the
// controller's stall. Output lock held.
AppendResult append_output(OutputState& st, std::string_view bytes, Clock::time_point now);

// Offers `frame` (shared, not copied) to every viewer and evicts each whose
// queue is full or closed (its writer tells the client "viewer_evicted").
// Output lock held.
void fan_out_viewers(OutputState& st, const codec::EncodedFrame& frame);

// The "output" frame of one chunk (a repaint with `sync`): the bytes of
// codec::EncodedFrame(catalogue::output_event(...)), made without passing the
// chunk's base64 through a JSON value and the JSON writer.
codec::EncodedFrame output_frame(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes, bool sync);

// Drops the controller when no controller attached since `epoch`. Output lock held.
void wake_stalled(OutputState& st, std::uint64_t epoch);

// The screen model's cursor, 1-based (row, column), for answering the
// child's cursor position requests.
std::pair<std::uint16_t, std::uint16_t> cursor_position(SessionOutput& output);

// Whether `conn` holds the controller slot. Output lock held.
inline bool holds_controller_slot(const OutputState& st, const conn::BrokerConn& conn) {
  return st.controller && st.controller->conn.get() == &conn;
}

// The sequence number the next chunk will get. Output lock held.
inline std::uint64_t next_seq_of(const OutputState& st) { return st.next_seq; }

}  // namespace kiv::broker::host

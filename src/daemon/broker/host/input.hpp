// A hosted session's input: the bounded queue every byte for its
// pseudo-console goes through, its backpressure marker, the typing hold, the
// writer thread that empties the queue into the console, and the "input"
// request.
//
// Controller keystrokes ("input"), injected text and keys, and settle probes
// are all queued on the session's `SessionInput` without waiting; one writer
// thread per session writes them, whole chunks in queue order, into the
// console. A full queue drops the offered bytes and sets `input_backpressure`
// in the endpoint's `info.json`; the next accepted chunk removes it (the
// record is written only on those two changes). The queue closes when the
// last holder of the `SessionInput` drops it; the writer then writes what is
// queued and ends.
//
// While a translation program types an envelope, its `TypingHold` keeps the
// user's keystrokes back; they follow the envelope in the order typed.
//
// Any thread: the queue serialises senders, the backpressure flag is atomic,
// and the hold has its own lock, held for one operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/host/queue.hpp"
#include "daemon/broker/host/session.hpp"
#include "daemon/conn.hpp"
#include "daemon/effect.hpp"
#include "daemon/frame.hpp"

namespace kiv::broker::host {

// Queue capacity when KIV_INPUT_QUEUE_DEPTH gives none.
inline constexpr std::size_t kDefaultInputQueueDepth = 4096;

// The capacity named by `value`, the text of KIV_INPUT_QUEUE_DEPTH: a whole
// unsigned decimal number; unset, unparsable or 0 gives the default.
std::size_t parse_input_queue_depth(std::optional<std::string_view> value);
std::size_t input_queue_depth();

// The sending end of a session's input queue; shared by the session row, the
// input handler and the injection worker.
struct SessionInput {
  SessionInput(QueueSender<std::string> sink_, std::string endpoint_)
      : sink(std::move(sink_)), endpoint(std::move(endpoint_)) {}
  QueueSender<std::string> sink;
  std::string endpoint;  // empty for a session without an endpoint
  std::atomic<bool> backpressure{false};  // the queue was last found full
};

// A new input queue of `depth` chunks: the shared sending end and the
// receiving end for the session's writer thread.
struct InputQueue {
  std::shared_ptr<SessionInput> input;
  QueueReceiver<std::string> chunks;
};
InputQueue make_session_input(std::string endpoint, std::size_t depth);

// Queues `bytes` without waiting; true when queued. A full queue drops them
// and marks backpressure; a queue whose writer is gone drops them silently.
bool enqueue_input(SessionInput& input, std::string bytes);
// Sets (true) or removes (false) `input_backpressure` in the endpoint's
// record; nothing for a session without an endpoint; failures are ignored.
void mark_input_backpressure(const SessionInput& input, bool backed_up);

// Keeps typed input back while a translation program types an envelope.
class TypingHold {
 public:
  // Starts holding, with nothing held.
  void begin_hold();
  // While holding, keeps `bytes` and returns true; otherwise false.
  bool hold_if_typing(std::string_view bytes);
  // The held bytes, leaving none held; when none were held, holding ends
  // and nothing is returned.
  std::optional<std::string> take_held();

 private:
  std::mutex mu_;
  std::string held_;     // guarded by mu_
  bool holding_ = false;  // guarded by mu_
};

// Queues the held bytes until the hold is found empty, which ends it.
void drain_typing_hold(TypingHold& hold, SessionInput& input);

// The writer thread's body: writes each queued chunk whole into the
// console, dropping a chunk whose write fails, until the queue closes.
void input_writer_loop(QueueReceiver<std::string> chunks, PtySink& pty);
// Runs `input_writer_loop` on a detached thread ("input-writer") that owns
// its share of the console.
void start_input_writer(QueueReceiver<std::string> chunks, std::shared_ptr<PtySink> pty);

// Serves "input". Errors, in the order checked: "bad input payload:
// <error>", "bad input base64: <error>", "no such session <id>", the rc
// controller-exclusive refusal, "input enqueue failed: <error>". With an op
// id the bytes are applied once per (session, op id, minter) through
// `effects`, and "applied" is sent when `ack` asks for it; without one
// nothing is sent.
std::expected<void, HostError> handle_input(const frame::Json& payload, conn::BrokerConn& conn,
                                            const FindSession& find, effect::EffectLedger& effects);

}  // namespace kiv::broker::host

// Brain: the one client through which the brain process, the peer pump and the
// command-line verbs reach the broker socket.
//
// A client owns one connection to the broker socket, opened with the hello of
// role "brain", on one of two carriers: `Whole` reads each frame inline on the
// caller's thread and so cannot bound a read; `Split` (`cold_start_pump`)
// hands the read half to a reader thread "pump-ipc-reader" that reads ahead
// into an unbounded channel, so every read can be bounded and a timed-out wait
// loses nothing. Each request operation sends one envelope and then either
// returns or reads frames until one of the kinds that answers it arrives;
// frames of other kinds that arrive meanwhile are dropped. Output, stream data
// and presence events are numbered; the client keeps a cursor for each and
// drops repeats, and reports a jump ahead as a gap.
//
// A reply that arrives after its request timed out is never taken by a later
// request: replies that carry an op id are matched by it (and the late answer
// of a timed-out op, an "error" included, is set aside when it arrives); after
// a timed-out request without an op id the connection is dropped and the next
// operation runs on a fresh connection, with fresh cursors and no
// subscriptions.
//
// A client serves one thread at a time; its operations are not reentrant. Its
// destruction shuts the connection down and waits for the reader thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/effect.hpp"
#include "daemon/frame.hpp"
#include "daemon/catalogue/catalogue.hpp"

namespace kiv::brain {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using Json = catalogue::Json;
using Bytes = enc::Bytes;

// The presence subscription's `from_seq`: no kept event reaches it, so only
// events published after the subscription arrive.
inline constexpr std::uint64_t kPresenceFromNewest = UINT64_MAX;
// The `from_seq` of a live viewer: only output produced from now on.
inline constexpr std::uint64_t kLiveViewerFromSeq = UINT64_MAX;

struct Error {
  enum class Kind {
    Io,             // connecting or writing failed, or the frame reader's own failure
    InvalidData,    // a frame, record or base64 text that does not decode; a sequence gap
    TimedOut,       // a bounded read passed its deadline
    Unsupported,    // a deadline on the Whole carrier
    UnexpectedEof,  // the connection ended
    NotFound,       // input or resize without an active session
    Refused,        // the broker answered "error" (or an operation's own failure text)
  };
  Kind kind = Kind::Io;
  std::string message;

  const std::string& text() const { return message; }
};

// One incoming frame, turned into what it carries.
struct Output {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  Bytes data;
};
struct StreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  Bytes data;
};
struct DialSubmitted {};
struct BrokerError {
  std::string message;
};
struct Other {
  frame::Envelope envelope;  // a kind the client does not decode, kept whole
};
using BrainReply =
    std::variant<Output, catalogue::SpawnConflict, catalogue::BroughtUpReply, catalogue::SealCeremonyReply, catalogue::SealCeremonyOpenEvent,
                 catalogue::SealCeremonyResultEvent, catalogue::Spawned, catalogue::ExitEvent, catalogue::SubscribedReply, catalogue::SizeEvent,
                 catalogue::DisplacedEvent, catalogue::ViewerEvictedEvent, catalogue::AppliedEvent, catalogue::NetStatusReply, catalogue::NetDialed,
                 DialSubmitted, catalogue::NetStreamOpened, catalogue::NetSent, catalogue::NetStreamsReply, catalogue::SessionsReply,
                 catalogue::PairJoinReply, catalogue::MetMember, StreamData, catalogue::NetStreamEof, catalogue::NetPresenceEvent, BrokerError,
                 Other>;

// True exactly when KIV_PUMP_TRACE is the one character "1".
bool pump_trace_enabled();
// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();

class Brain {
 public:
  enum class Carrier { Whole, Split };

  // Connects to `socket_name` and sends the hello; the Whole carrier, no read budget.
  static std::expected<Brain, Error> connect(std::string_view socket_name);
  // The same on the Split carrier, with `read_budget` bounding the network
  // requests' waits; `reader_lines` makes the reader thread report its start
  // and end ("PUMP_IPC_READER: spawned", "PUMP_IPC_READER: exited").
  static std::expected<Brain, Error> cold_start_pump(std::string_view socket_name,
                                                     std::chrono::milliseconds read_budget, bool reader_lines);

  Brain(Brain&&) noexcept;
  Brain& operator=(Brain&&) noexcept;
  ~Brain();

  Carrier carrier() const { return carrier_; }

  // ---- The core ----

  // Sends one envelope (null payload for kinds without a record). Writes
  // have no deadline.
  std::expected<void, Error> brain_send(std::string_view kind, Json payload);
  // The next frame. A deadline on the Whole carrier is refused at once
  // (Unsupported) without reading.
  std::expected<frame::Envelope, Error> brain_recv(Deadline deadline);
  // Reads frames until one yields a reply; the deadline bounds the whole call.
  std::expected<BrainReply, Error> dispatch_brain_reply(Deadline deadline);
  std::expected<BrainReply, Error> read_reply() { return dispatch_brain_reply(std::nullopt); }
  std::expected<BrainReply, Error> read_reply_until(Clock::time_point deadline) {
    return dispatch_brain_reply(deadline);
  }
  // Now plus the read budget; none without one (always on the Whole carrier).
  Deadline reply_deadline() const;
  Deadline request_deadline() const { return reply_deadline(); }

  std::expected<std::uint64_t, Error> active_session() const;
  std::uint64_t next_output_seq() const { return output_next_; }

  // ---- Subscribing to a session (the output cursors are set before sending) ----

  std::expected<void, Error> subscribe(std::uint64_t session_id, std::uint64_t from_seq, catalogue::AttachIntent intent,
                                       std::uint64_t gen, std::optional<std::string> by,
                                       std::optional<std::string> code, bool seal_ceremony);
  std::expected<void, Error> subscribe_from(std::uint64_t session_id, std::uint64_t from_seq, catalogue::AttachIntent intent,
                                            std::uint64_t gen, std::optional<std::string> by,
                                            std::optional<std::string> code, bool seal_ceremony);
  std::expected<void, Error> subscribe_from_basic(std::uint64_t session_id, std::uint64_t from_seq,
                                                  catalogue::AttachIntent intent, std::uint64_t gen,
                                                  std::optional<std::string> by);
  std::expected<void, Error> subscribe_control(std::uint64_t session_id, std::uint64_t from_seq);
  std::expected<void, Error> subscribe_live_viewer(std::uint64_t session_id, std::optional<std::string> by);
  std::expected<void, Error> subscribe_viewer_from(std::uint64_t session_id, std::uint64_t from_seq,
                                                   std::optional<std::string> by);

  // ---- Sessions, control and images ----

  // "spawn": the session becomes the active one.
  std::expected<catalogue::Spawned, Error> spawn(const catalogue::SpawnReq& req);
  // "spawn-fresh": Spawned (made active), or the conflict (active session unchanged).
  std::expected<std::variant<catalogue::Spawned, catalogue::SpawnConflict>, Error> spawn_fresh(const catalogue::SpawnReq& req);
  // "input" to the active session; NotFound "no active session" without one.
  std::expected<void, Error> send_input(effect::OpId op, std::string_view bytes, bool ack);
  std::expected<void, Error> send_input_acked(effect::OpId op, std::string_view bytes) {
    return send_input(op, bytes, true);
  }
  std::expected<void, Error> send_input_unacked(effect::OpId op, std::string_view bytes) {
    return send_input(op, bytes, false);
  }
  std::expected<void, Error> resize(std::uint16_t rows, std::uint16_t cols);
  std::expected<void, Error> unsubscribe(std::uint64_t session_id, std::optional<std::uint64_t> gen);
  std::expected<void, Error> session_teardown(std::optional<std::uint64_t> session_id, std::string_view endpoint);
  std::expected<catalogue::SessionsReply, Error> sessions() { return sessions_until(std::nullopt); }
  // The same within `deadline` (the Split carrier only, as every bounded read).
  std::expected<catalogue::SessionsReply, Error> sessions_until(Deadline deadline);
  // The hosted sessions' ids, each output cursor set to its resume number.
  std::expected<std::vector<std::uint64_t>, Error> adopt_sessions();
  // (delivered, spool_deferred).
  std::expected<std::pair<bool, bool>, Error> endpoint_input(std::string_view endpoint, std::string_view bytes,
                                                             bool native);
  std::expected<void, Error> adapter_apply(const catalogue::AdapterApplyReq& req);
  // (count, last_ms); none when the broker answers "error".
  std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, Error> stall_evicts();
  std::expected<bool, Error> brain_restart();
  std::expected<catalogue::BroughtUpReply, Error> bring_up(std::string_view endpoint, std::optional<std::string> code);
  // The broker's version; none when it answers "error".
  std::expected<std::optional<std::string>, Error> broker_image_until(Deadline deadline);
  std::expected<std::optional<std::string>, Error> broker_image() { return broker_image_until(std::nullopt); }
  // The running brain's version as the broker recorded it; none when none is
  // recorded or the broker answers "error".
  std::expected<std::optional<std::string>, Error> coordinator_image();
  // Announces this build's version with `generation`; false on "error".
  std::expected<bool, Error> coordinator_image_announce(std::uint64_t generation);

  // ---- Network, pairing and seals ----

  std::expected<catalogue::NetStatusReply, Error> net_status();
  std::expected<std::vector<catalogue::NetStreamInfo>, Error> net_streams();
  std::expected<catalogue::NetDialed, Error> net_dial(const Json& addr, std::optional<effect::OpId> op);
  std::expected<void, Error> net_dial_submit(const Json& addr);
  std::expected<catalogue::NetDialed, Error> net_dial_loopback();
  std::expected<catalogue::NetStreamOpened, Error> net_stream_open_with_lifetime(std::uint64_t conn_id,
                                                                           std::optional<effect::OpId> op,
                                                                           catalogue::StreamLifetime lifetime);
  std::expected<catalogue::NetStreamOpened, Error> net_stream_open(std::uint64_t conn_id, std::optional<effect::OpId> op) {
    return net_stream_open_with_lifetime(conn_id, op, catalogue::StreamLifetime::Durable);
  }
  // Without an op identity nothing is read and none is returned.
  std::expected<std::optional<catalogue::NetSent>, Error> net_stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                                    std::optional<effect::OpId> op, bool finish);
  std::expected<void, Error> net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq);
  std::expected<bool, Error> net_stream_unsubscribe(std::uint64_t stream_id);
  std::expected<bool, Error> net_stream_retire(std::uint64_t stream_id, bool terminal);
  std::expected<bool, Error> net_stream_retire_terminal(std::uint64_t stream_id) {
    return net_stream_retire(stream_id, true);
  }
  std::expected<bool, Error> net_stream_retire_nonterminal(std::uint64_t stream_id) {
    return net_stream_retire(stream_id, false);
  }
  std::expected<std::optional<Bytes>, Error> net_stream_opener(std::uint64_t stream_id);
  std::expected<void, Error> net_presence_subscribe();
  std::expected<catalogue::PairJoinReply, Error> pair_join(std::string_view subnet, std::string_view code,
                                                     std::optional<Json> responder_addr);
  std::expected<std::variant<catalogue::PairJoinReply, catalogue::MetMember>, Error> pair_meet(std::string_view subnet,
                                                                                   bool verbose);
  std::expected<catalogue::PairJoinReply, Error> pair_code_submit(std::uint64_t session_id, std::string_view code);
  std::expected<catalogue::SealCeremonyReply, Error> seal_enroll(std::string_view endpoint, std::string_view subnet,
                                                           std::string_view pubkey_hex, std::string_view backend_kind);
  std::expected<catalogue::SealCeremonyReply, Error> seal_ceremony(std::string_view endpoint, std::string_view subnet,
                                                             std::string_view content,
                                                             std::optional<std::string> destination);
  // The enrolment, when given, is (public key hex, backend kind).
  std::expected<void, Error> seal_ceremony_code(std::uint64_t ceremony_id, std::optional<std::string> code,
                                                std::optional<std::string> signature_hex,
                                                std::optional<std::pair<std::string, std::string>> enroll);

 private:
  struct Connection;
  // What a request waits for, to set a late answer aside after a time-out.
  struct Expect {
    std::string_view kind;
    std::optional<std::uint64_t> op_id;  // the answer carries it back
  };
  // The answer of a timed-out op that is still to come.
  struct Orphan {
    std::string kind;
    std::uint64_t op_id = 0;
  };
  // A raw answer: its payload, and whether it was the "error" kind.
  struct RawAnswer {
    bool is_error = false;
    Json payload;
  };
  using ErrorWording = std::string (*)(std::string_view broker_message);

  Brain(std::string socket_name, Carrier carrier, std::unique_ptr<Connection> conn,
        std::optional<std::chrono::milliseconds> budget, bool reader_lines);
  static std::expected<std::unique_ptr<Connection>, Error> open(std::string_view socket_name, Carrier carrier,
                                                                bool reader_lines);
  bool absorb_orphan(const frame::Envelope& envelope);
  std::expected<std::optional<BrainReply>, Error> sequenced_output(const Json& payload);
  std::expected<std::optional<BrainReply>, Error> sequenced_stream(const Json& payload);
  std::expected<std::optional<BrainReply>, Error> sequenced_presence(const Json& payload);
  // Drops the connection when a timed-out request without an op id may still
  // be answered on it; a fresh one takes its place, with fresh cursors.
  std::expected<void, Error> ensure_fresh();
  // A request ended before its answer arrived: set the answer aside by its
  // op id when it carries one, else drop the connection before the next use.
  void note_unanswered(const Expect& expect);

  // Reads replies until `take` yields an answer (a non-empty optional).
  template <class T, class Take>
  std::expected<T, Error> await(Deadline deadline, const Expect& expect, Take&& take);
  // Waits for the reply alternative R accepted by `match`; "error" fails
  // with the broker's message, or with `wording` of it.
  template <class R, class Match>
  std::expected<R, Error> await_reply(Deadline deadline, const Expect& expect, Match&& match,
                                      ErrorWording wording = nullptr);
  template <class R>
  std::expected<R, Error> await_reply(Deadline deadline, const Expect& expect, ErrorWording wording = nullptr);
  // Waits for a kind that arrives as Other and reads its record R.
  template <class R>
  std::expected<R, Error> await_other(const Expect& expect);
  // Reads raw envelopes until `kind` or "error" arrives.
  std::expected<RawAnswer, Error> await_raw(std::string_view kind, Deadline deadline);

  std::string socket_name_;
  Carrier carrier_ = Carrier::Whole;
  std::unique_ptr<Connection> conn_;  // none after a failed reconnect
  std::optional<std::chrono::milliseconds> read_budget_;
  bool reader_lines_ = false;
  bool reconnect_due_ = false;  // a timed-out request may still be answered on this connection
  std::deque<Orphan> orphans_;

  std::optional<std::uint64_t> active_session_;
  std::uint64_t output_next_ = 0;
  bool output_wait_first_ = false;
  std::map<std::uint64_t, std::uint64_t> session_next_;
  std::map<std::uint64_t, std::uint64_t> stream_next_;
  std::optional<std::uint64_t> presence_next_;
};

// `Brain::connect`.
inline std::expected<Brain, Error> brain_connect(std::string_view socket_name) { return Brain::connect(socket_name); }

}  // namespace kiv::brain

#include "daemon/brain.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "daemon/codec.hpp"
#include "daemon/transport.hpp"
#include "proto/emit.hpp"

namespace kiv::brain {

namespace {

constexpr std::string_view kReaderThreadName = "pump-ipc-reader";
constexpr std::string_view kWholeDeadline =
    "brain IPC read deadline cannot be honored on the blocking (Whole) carrier — it reads the frame inline, so a "
    "timeout would abandon a half-read frame and desync the conn. Build the client with `Brain::cold_start_pump` "
    "(the Split reader-thread carrier), which bounds every read; or pass no deadline to read unbounded on purpose";
constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";
constexpr std::string_view kDeadlineElapsed = "brain IPC read deadline elapsed";
constexpr std::string_view kNoActiveSession = "no active session";
constexpr std::string_view kAdapterApplyFailed = "adapter apply failed";
constexpr std::string_view kRestartAdvice =
    " Restart the daemon onto the current build: `kiv node stop`, then `kiv node start` (an operator stop is lifted "
    "only by an explicit start).";

Error fail(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }
Error invalid_data(std::string message) { return fail(Error::Kind::InvalidData, std::move(message)); }
Error refused(std::string message) { return fail(Error::Kind::Refused, std::move(message)); }

Error from_codec(const codec::Error& e) {
  switch (e.kind) {
    case codec::Kind::UnexpectedEof: return fail(Error::Kind::UnexpectedEof, e.message);
    case codec::Kind::InvalidData: return fail(Error::Kind::InvalidData, e.message);
    case codec::Kind::TimedOut: return fail(Error::Kind::TimedOut, e.message);
    default: return fail(Error::Kind::Io, e.message);
  }
}

std::string bring_up_wording(std::string_view message) {
  return "this node's daemon does not know how to bring the engine room up (" + std::string(message) +
         ") — it predates the bring-up verb." + std::string(kRestartAdvice);
}
std::string seal_enroll_wording(std::string_view message) {
  return "this node's daemon does not know how to enroll an authenticator (" + std::string(message) +
         ") — it predates the enrollment verb." + std::string(kRestartAdvice);
}
std::string seal_ceremony_wording(std::string_view message) {
  return "this node's daemon does not know how to run a seal ceremony (" + std::string(message) +
         ") — it predates the ceremony verb." + std::string(kRestartAdvice);
}

template <class R>
std::expected<R, Error> decode(const Json& payload) {
  auto r = catalogue::read<R>(payload);
  if (!r) return std::unexpected(invalid_data(std::move(r.error())));
  return std::move(*r);
}

std::expected<Bytes, Error> decode_b64(std::string_view text) {
  auto bytes = enc::b64_decode(text);
  if (!bytes) return std::unexpected(invalid_data(bytes.error().text()));
  return std::move(*bytes);
}

using Decoded = std::expected<std::optional<BrainReply>, Error>;

template <class R>
Decoded plain(const Json& payload) {
  auto r = decode<R>(payload);
  if (!r) return std::unexpected(std::move(r.error()));
  return BrainReply{std::move(*r)};
}

// The kinds that turn into their record as they are; the numbered events,
// "net-dial-submitted" and "error" are handled apart, and any other kind
// arrives as Other.
using Decoder = Decoded (*)(const Json&);
constexpr std::array<std::pair<std::string_view, Decoder>, 21> kRecordReplies = {{
    {catalogue::kind::spawn_conflict, &plain<catalogue::SpawnConflict>},
    {catalogue::kind::brought_up, &plain<catalogue::BroughtUpReply>},
    {catalogue::kind::seal_ceremony_reply, &plain<catalogue::SealCeremonyReply>},
    {catalogue::kind::seal_ceremony_open, &plain<catalogue::SealCeremonyOpenEvent>},
    {catalogue::kind::seal_ceremony_result, &plain<catalogue::SealCeremonyResultEvent>},
    {catalogue::kind::spawned, &plain<catalogue::Spawned>},
    {catalogue::kind::exit, &plain<catalogue::ExitEvent>},
    {catalogue::kind::subscribed, &plain<catalogue::SubscribedReply>},
    {catalogue::kind::size, &plain<catalogue::SizeEvent>},
    {catalogue::kind::displaced, &plain<catalogue::DisplacedEvent>},
    {catalogue::kind::viewer_evicted, &plain<catalogue::ViewerEvictedEvent>},
    {catalogue::kind::applied, &plain<catalogue::AppliedEvent>},
    {catalogue::kind::net_status_reply, &plain<catalogue::NetStatusReply>},
    {catalogue::kind::net_dialed, &plain<catalogue::NetDialed>},
    {catalogue::kind::net_stream_opened, &plain<catalogue::NetStreamOpened>},
    {catalogue::kind::net_sent, &plain<catalogue::NetSent>},
    {catalogue::kind::net_streams_reply, &plain<catalogue::NetStreamsReply>},
    {catalogue::kind::sessions_reply, &plain<catalogue::SessionsReply>},
    {catalogue::kind::pair_joined, &plain<catalogue::PairJoinReply>},
    {catalogue::kind::met_member, &plain<catalogue::MetMember>},
    {catalogue::kind::net_stream_eof, &plain<catalogue::NetStreamEof>},
}};

using Item = std::expected<frame::Envelope, codec::Error>;

}  // namespace

bool pump_trace_enabled() {
  const char* v = std::getenv("KIV_PUMP_TRACE");
  return v != nullptr && std::string_view(v) == "1";
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One connection to the broker socket and, on the Split carrier, its reader.
struct Brain::Connection {
  Connection(Carrier c, localsock::Stream s) : carrier(c), stream(std::move(s)) {}

  Carrier carrier;
  localsock::Stream stream;  // Whole: read and written here; Split: the write half
  std::shared_ptr<Channel<Item>> rx;  // Split: what the reader hands over, in arrival order
  std::jthread reader;                // Split

  // Shutting the socket down ends the reader's read; the jthread then joins.
  ~Connection() { stream.shutdown(); }
};

std::expected<std::unique_ptr<Brain::Connection>, Error> Brain::open(std::string_view socket_name, Carrier carrier,
                                                                     bool reader_lines) {
  auto stream = transport::connect(socket_name);
  if (!stream) return std::unexpected(from_codec(stream.error()));
  if (auto hello = transport::transport_hello_connect(*stream, frame::Role::Brain); !hello) {
    stream->shutdown();
    return std::unexpected(from_codec(hello.error()));
  }
  auto conn = std::make_unique<Connection>(carrier, std::move(*stream));
  if (carrier == Carrier::Split) {
    conn->rx = std::make_shared<Channel<Item>>();
    conn->reader = kiv::spawn(std::string(kReaderThreadName),
                         [read_half = conn->stream.clone(), rx = conn->rx, reader_lines]() mutable {
                           if (reader_lines) emit::emit_line("PUMP_IPC_READER: spawned");
                           while (true) {
                             Item item = codec::read_frame(read_half);
                             const bool ended = !item;
                             if (!rx->send(std::move(item)) || ended) break;
                           }
                           rx->close();
                           if (reader_lines) emit::emit_line("PUMP_IPC_READER: exited");
                         });
  }
  return conn;
}

Brain::Brain(std::string socket_name, Carrier carrier, std::unique_ptr<Connection> conn,
             std::optional<std::chrono::milliseconds> budget, bool reader_lines)
    : socket_name_(std::move(socket_name)),
      carrier_(carrier),
      conn_(std::move(conn)),
      read_budget_(budget),
      reader_lines_(reader_lines) {}

Brain::Brain(Brain&&) noexcept = default;
Brain& Brain::operator=(Brain&&) noexcept = default;
Brain::~Brain() = default;

std::expected<Brain, Error> Brain::connect(std::string_view socket_name) {
  auto conn = open(socket_name, Carrier::Whole, false);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return Brain(std::string(socket_name), Carrier::Whole, std::move(*conn), std::nullopt, false);
}

std::expected<Brain, Error> Brain::cold_start_pump(std::string_view socket_name, std::chrono::milliseconds read_budget,
                                                   bool reader_lines) {
  auto conn = open(socket_name, Carrier::Split, reader_lines);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return Brain(std::string(socket_name), Carrier::Split, std::move(*conn), read_budget, reader_lines);
}

std::expected<void, Error> Brain::ensure_fresh() {
  if (!reconnect_due_) return {};
  // The old connection may still carry the answer of a request that timed
  // out; it goes down with the connection.
  conn_.reset();
  auto conn = open(socket_name_, carrier_, reader_lines_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  conn_ = std::move(*conn);
  reconnect_due_ = false;
  orphans_.clear();
  active_session_.reset();
  output_next_ = 0;
  output_wait_first_ = false;
  session_next_.clear();
  stream_next_.clear();
  presence_next_.reset();
  return {};
}

void Brain::note_unanswered(const Expect& expect) {
  if (expect.op_id) {
    orphans_.push_back(Orphan{std::string(expect.kind), *expect.op_id});
  } else {
    reconnect_due_ = true;
  }
}

bool Brain::absorb_orphan(const frame::Envelope& envelope) {
  if (orphans_.empty()) return false;
  const Orphan& oldest = orphans_.front();
  bool absorbed = envelope.kind == catalogue::kind::error;
  if (!absorbed && envelope.kind == oldest.kind && envelope.payload.is_object()) {
    const auto op = envelope.payload.find("op_id");
    absorbed = op != envelope.payload.end() && op->is_number_unsigned() && op->get<std::uint64_t>() == oldest.op_id;
  }
  if (absorbed) orphans_.pop_front();
  return absorbed;
}

std::expected<void, Error> Brain::brain_send(std::string_view kind, Json payload) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  const auto envelope = frame::Envelope::make(std::string(kind), std::move(payload));
  if (auto w = codec::write_frame(conn_->stream, envelope); !w) return std::unexpected(from_codec(w.error()));
  return {};
}

std::expected<frame::Envelope, Error> Brain::brain_recv(Deadline deadline) {
  while (true) {
    if (!conn_) return std::unexpected(fail(Error::Kind::UnexpectedEof, std::string(kReaderEnded)));
    std::expected<frame::Envelope, Error> env;
    if (conn_->carrier == Carrier::Whole) {
      if (deadline) return std::unexpected(fail(Error::Kind::Unsupported, std::string(kWholeDeadline)));
      auto f = codec::read_frame(conn_->stream);
      if (!f) return std::unexpected(from_codec(f.error()));
      env = std::move(*f);
    } else {
      std::optional<Item> item = deadline ? conn_->rx->recv_until(*deadline) : conn_->rx->recv();
      if (!item) {
        if (deadline && !conn_->rx->closed()) {
          return std::unexpected(fail(Error::Kind::TimedOut, std::string(kDeadlineElapsed)));
        }
        return std::unexpected(fail(Error::Kind::UnexpectedEof, std::string(kReaderEnded)));
      }
      if (!*item) return std::unexpected(from_codec(item->error()));
      env = std::move(**item);
    }
    if (!absorb_orphan(*env)) return env;
  }
}

std::expected<std::optional<BrainReply>, Error> Brain::sequenced_output(const Json& payload) {
  auto ev = decode<catalogue::OutputEvent>(payload);
  if (!ev) return std::unexpected(std::move(ev.error()));
  const std::uint64_t seq = ev->seq;
  if (!session_next_.empty()) {
    auto [next, fresh] = session_next_.try_emplace(ev->session_id, seq);
    if (seq < next->second) return std::nullopt;
    next->second = seq + 1;
  } else {
    if (output_wait_first_) {
      output_next_ = seq;
      output_wait_first_ = false;
    }
    if (seq < output_next_) return std::nullopt;
    if (seq > output_next_ && !ev->sync) {
      return std::unexpected(invalid_data("output gap: got seq " + std::to_string(seq) + " want " +
                                          std::to_string(output_next_)));
    }
    output_next_ = seq + 1;
  }
  auto data = decode_b64(ev->data_b64);
  if (!data) return std::unexpected(std::move(data.error()));
  return BrainReply{Output{ev->session_id, seq, std::move(*data)}};
}

std::expected<std::optional<BrainReply>, Error> Brain::sequenced_stream(const Json& payload) {
  auto ev = decode<catalogue::NetStreamData>(payload);
  if (!ev) return std::unexpected(std::move(ev.error()));
  auto [next, fresh] = stream_next_.try_emplace(ev->stream_id, ev->seq);
  if (ev->seq < next->second) return std::nullopt;
  if (ev->seq > next->second) {
    return std::unexpected(invalid_data("stream " + std::to_string(ev->stream_id) + " gap: got seq " +
                                        std::to_string(ev->seq) + " want " + std::to_string(next->second)));
  }
  next->second = ev->seq + 1;
  auto data = decode_b64(ev->data_b64);
  if (!data) return std::unexpected(std::move(data.error()));
  return BrainReply{StreamData{ev->stream_id, ev->seq, std::move(*data)}};
}

std::expected<std::optional<BrainReply>, Error> Brain::sequenced_presence(const Json& payload) {
  auto ev = decode<catalogue::NetPresenceEvent>(payload);
  if (!ev) return std::unexpected(std::move(ev.error()));
  if (!presence_next_) presence_next_ = ev->seq;
  if (ev->seq < *presence_next_) return std::nullopt;
  if (ev->seq > *presence_next_) {
    return std::unexpected(invalid_data("presence gap: got seq " + std::to_string(ev->seq) + " want " +
                                        std::to_string(*presence_next_)));
  }
  presence_next_ = ev->seq + 1;
  return BrainReply{std::move(*ev)};
}

std::expected<BrainReply, Error> Brain::dispatch_brain_reply(Deadline deadline) {
  while (true) {
    auto env = brain_recv(deadline);
    if (!env) return std::unexpected(std::move(env.error()));
    const std::string& kind = env->kind;
    Decoded reply;
    if (kind == catalogue::kind::output) {
      reply = sequenced_output(env->payload);
    } else if (kind == catalogue::kind::net_stream_data) {
      reply = sequenced_stream(env->payload);
    } else if (kind == catalogue::kind::net_presence_event) {
      reply = sequenced_presence(env->payload);
    } else if (kind == catalogue::kind::net_dial_submitted) {
      reply = BrainReply{DialSubmitted{}};
    } else if (kind == catalogue::kind::error) {
      auto e = decode<catalogue::ErrorEvent>(env->payload);
      if (!e) return std::unexpected(std::move(e.error()));
      reply = BrainReply{BrokerError{std::move(e->message)}};
    } else {
      const auto known = std::find_if(kRecordReplies.begin(), kRecordReplies.end(),
                                      [&](const auto& entry) { return entry.first == kind; });
      reply = known != kRecordReplies.end() ? known->second(env->payload) : BrainReply{Other{std::move(*env)}};
    }
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (*reply) return std::move(**reply);
  }
}

Deadline Brain::reply_deadline() const {
  if (!read_budget_) return std::nullopt;
  return Clock::now() + *read_budget_;
}

std::expected<std::uint64_t, Error> Brain::active_session() const {
  if (!active_session_) return std::unexpected(fail(Error::Kind::NotFound, std::string(kNoActiveSession)));
  return *active_session_;
}

// ---- Waiting for answers ----

template <class T, class Take>
std::expected<T, Error> Brain::await(Deadline deadline, const Expect& expect, Take&& take) {
  while (true) {
    auto reply = dispatch_brain_reply(deadline);
    if (!reply) {
      // Nothing was consumed for this request: its answer is still to come.
      if (reply.error().kind == Error::Kind::TimedOut) note_unanswered(expect);
      return std::unexpected(std::move(reply.error()));
    }
    if (std::optional<std::expected<T, Error>> answer = take(*reply)) return std::move(*answer);
  }
}

template <class R, class Match>
std::expected<R, Error> Brain::await_reply(Deadline deadline, const Expect& expect, Match&& match,
                                           ErrorWording wording) {
  return await<R>(deadline, expect, [&](BrainReply& reply) -> std::optional<std::expected<R, Error>> {
    if (auto* r = std::get_if<R>(&reply); r && match(*r)) return std::move(*r);
    if (auto* e = std::get_if<BrokerError>(&reply)) {
      return std::unexpected(refused(wording ? wording(e->message) : std::move(e->message)));
    }
    return std::nullopt;
  });
}

template <class R>
std::expected<R, Error> Brain::await_reply(Deadline deadline, const Expect& expect, ErrorWording wording) {
  return await_reply<R>(deadline, expect, [](const R&) { return true; }, wording);
}

template <class R>
std::expected<R, Error> Brain::await_other(const Expect& expect) {
  return await<R>(std::nullopt, expect, [&](BrainReply& reply) -> std::optional<std::expected<R, Error>> {
    if (auto* o = std::get_if<Other>(&reply); o && o->envelope.kind == expect.kind) {
      return decode<R>(o->envelope.payload);
    }
    if (auto* e = std::get_if<BrokerError>(&reply)) return std::unexpected(refused(std::move(e->message)));
    return std::nullopt;
  });
}

std::expected<Brain::RawAnswer, Error> Brain::await_raw(std::string_view kind, Deadline deadline) {
  while (true) {
    auto env = brain_recv(deadline);
    if (!env) {
      if (env.error().kind == Error::Kind::TimedOut) note_unanswered(Expect{kind, std::nullopt});
      return std::unexpected(std::move(env.error()));
    }
    if (env->kind == kind) return RawAnswer{false, std::move(env->payload)};
    if (env->kind == catalogue::kind::error) return RawAnswer{true, std::move(env->payload)};
  }
}

// ---- Subscribing to a session ----

std::expected<void, Error> Brain::subscribe(std::uint64_t session_id, std::uint64_t from_seq, catalogue::AttachIntent intent,
                                            std::uint64_t gen, std::optional<std::string> by,
                                            std::optional<std::string> code, bool seal_ceremony) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  if (!session_next_.empty()) session_next_[session_id] = from_seq;
  return brain_send(catalogue::kind::subscribe, catalogue::write(catalogue::SubscribeReq{session_id, from_seq, intent, std::move(by),
                                                                       gen, std::move(code), seal_ceremony}));
}

std::expected<void, Error> Brain::subscribe_from(std::uint64_t session_id, std::uint64_t from_seq,
                                                 catalogue::AttachIntent intent, std::uint64_t gen,
                                                 std::optional<std::string> by, std::optional<std::string> code,
                                                 bool seal_ceremony) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  active_session_ = session_id;
  output_next_ = from_seq;
  output_wait_first_ = from_seq == 0;
  return subscribe(session_id, from_seq, intent, gen, std::move(by), std::move(code), seal_ceremony);
}

std::expected<void, Error> Brain::subscribe_from_basic(std::uint64_t session_id, std::uint64_t from_seq,
                                                       catalogue::AttachIntent intent, std::uint64_t gen,
                                                       std::optional<std::string> by) {
  return subscribe_from(session_id, from_seq, intent, gen, std::move(by), std::nullopt, false);
}

std::expected<void, Error> Brain::subscribe_control(std::uint64_t session_id, std::uint64_t from_seq) {
  return subscribe_from(session_id, from_seq, catalogue::AttachIntent::Control, 0, std::nullopt, std::nullopt, false);
}

std::expected<void, Error> Brain::subscribe_live_viewer(std::uint64_t session_id, std::optional<std::string> by) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  active_session_ = session_id;
  auto sent =
      subscribe(session_id, kLiveViewerFromSeq, catalogue::AttachIntent::Viewer, 0, std::move(by), std::nullopt, false);
  if (!sent) return sent;
  session_next_[session_id] = 0;
  output_next_ = 0;
  return {};
}

std::expected<void, Error> Brain::subscribe_viewer_from(std::uint64_t session_id, std::uint64_t from_seq,
                                                        std::optional<std::string> by) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  active_session_ = session_id;
  output_next_ = from_seq;
  auto sent = subscribe(session_id, from_seq, catalogue::AttachIntent::Viewer, 0, std::move(by), std::nullopt, false);
  if (!sent) return sent;
  session_next_[session_id] = from_seq;
  return {};
}

// ---- Sessions, control and images ----

std::expected<catalogue::Spawned, Error> Brain::spawn(const catalogue::SpawnReq& req) {
  if (auto sent = brain_send(catalogue::kind::spawn, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  auto spawned = await_reply<catalogue::Spawned>(std::nullopt, Expect{catalogue::kind::spawned, std::nullopt});
  if (spawned) active_session_ = spawned->session_id;
  return spawned;
}

std::expected<std::variant<catalogue::Spawned, catalogue::SpawnConflict>, Error> Brain::spawn_fresh(const catalogue::SpawnReq& req) {
  using Answer = std::variant<catalogue::Spawned, catalogue::SpawnConflict>;
  if (auto sent = brain_send(catalogue::kind::spawn_fresh, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  auto answer = await<Answer>(std::nullopt, Expect{catalogue::kind::spawned, std::nullopt},
                              [](BrainReply& reply) -> std::optional<std::expected<Answer, Error>> {
                                if (auto* s = std::get_if<catalogue::Spawned>(&reply)) return Answer{std::move(*s)};
                                if (auto* c = std::get_if<catalogue::SpawnConflict>(&reply)) return Answer{std::move(*c)};
                                if (auto* e = std::get_if<BrokerError>(&reply)) {
                                  return std::unexpected(refused(std::move(e->message)));
                                }
                                return std::nullopt;
                              });
  if (answer) {
    if (const auto* s = std::get_if<catalogue::Spawned>(&*answer)) active_session_ = s->session_id;
  }
  return answer;
}

std::expected<void, Error> Brain::send_input(effect::OpId op, std::string_view bytes, bool ack) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  auto session = active_session();
  if (!session) return std::unexpected(session.error());
  return brain_send(catalogue::kind::input,
                    catalogue::write(catalogue::InputReq{*session, catalogue::b64_encode(bytes), op.op_id, op.minter, ack}));
}

std::expected<void, Error> Brain::resize(std::uint16_t rows, std::uint16_t cols) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  auto session = active_session();
  if (!session) return std::unexpected(session.error());
  return brain_send(catalogue::kind::resize, catalogue::write(catalogue::ResizeReq{*session, rows, cols}));
}

std::expected<void, Error> Brain::unsubscribe(std::uint64_t session_id, std::optional<std::uint64_t> gen) {
  return brain_send(catalogue::kind::unsubscribe, catalogue::write(catalogue::UnsubscribeReq{session_id, gen}));
}

std::expected<void, Error> Brain::session_teardown(std::optional<std::uint64_t> session_id, std::string_view endpoint) {
  return brain_send(catalogue::kind::session_teardown,
                    catalogue::write(catalogue::TeardownReq{session_id, std::string(endpoint)}));
}

std::expected<catalogue::SessionsReply, Error> Brain::sessions_until(Deadline deadline) {
  if (auto sent = brain_send(catalogue::kind::sessions, nullptr); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::SessionsReply>(deadline, Expect{catalogue::kind::sessions_reply, std::nullopt});
}

std::expected<std::vector<std::uint64_t>, Error> Brain::adopt_sessions() {
  auto reply = sessions();
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::uint64_t> adopted;
  adopted.reserve(reply->sessions.size());
  for (const catalogue::SessionInfo& s : reply->sessions) {
    session_next_[s.session_id] = s.resume_seq;
    adopted.push_back(s.session_id);
  }
  return adopted;
}

std::expected<std::pair<bool, bool>, Error> Brain::endpoint_input(std::string_view endpoint, std::string_view bytes,
                                                                  bool native) {
  auto req = catalogue::EndpointInputReq{std::string(endpoint), catalogue::b64_encode(bytes), native};
  if (auto sent = brain_send(catalogue::kind::endpoint_input, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  auto injected = await_other<catalogue::EndpointInjected>(Expect{catalogue::kind::endpoint_injected, std::nullopt});
  if (!injected) return std::unexpected(std::move(injected.error()));
  return std::pair{injected->delivered, injected->spool_deferred};
}

std::expected<void, Error> Brain::adapter_apply(const catalogue::AdapterApplyReq& req) {
  if (auto sent = brain_send(catalogue::kind::adapter_apply, catalogue::write(req)); !sent) return sent;
  auto answer = await_raw(catalogue::kind::applied, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_error) {
    auto e = catalogue::read<catalogue::ErrorEvent>(answer->payload);
    return std::unexpected(refused(e ? std::move(e->message) : std::string(kAdapterApplyFailed)));
  }
  return {};
}

std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, Error> Brain::stall_evicts() {
  if (auto sent = brain_send(catalogue::kind::stall_evicts, nullptr); !sent) return std::unexpected(sent.error());
  auto answer = await_raw(catalogue::kind::stall_evicts_reply, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_error) return std::nullopt;
  auto reply = decode<catalogue::StallEvictsReply>(answer->payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::pair{reply->count, reply->last_ms};
}

std::expected<bool, Error> Brain::brain_restart() {
  if (auto sent = brain_send(catalogue::kind::brain_restart, nullptr); !sent) return std::unexpected(sent.error());
  auto reply = await_other<catalogue::BrainRestarted>(Expect{catalogue::kind::brain_restarted, std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->honored;
}

std::expected<catalogue::BroughtUpReply, Error> Brain::bring_up(std::string_view endpoint, std::optional<std::string> code) {
  auto req = catalogue::BringUpReq{std::string(endpoint), std::move(code)};
  if (auto sent = brain_send(catalogue::kind::bring_up, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::BroughtUpReply>(std::nullopt, Expect{catalogue::kind::brought_up, std::nullopt},
                                          &bring_up_wording);
}

std::expected<std::optional<std::string>, Error> Brain::broker_image_until(Deadline deadline) {
  if (auto sent = brain_send(catalogue::kind::broker_image, nullptr); !sent) return std::unexpected(sent.error());
  auto answer = await_raw(catalogue::kind::broker_image_reply, deadline);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_error) return std::nullopt;
  auto reply = decode<catalogue::BrokerImageReply>(answer->payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->version);
}

std::expected<std::optional<std::string>, Error> Brain::coordinator_image() {
  if (auto sent = brain_send(catalogue::kind::coordinator_image, nullptr); !sent) return std::unexpected(sent.error());
  auto answer = await_raw(catalogue::kind::coordinator_image_reply, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_error) return std::nullopt;
  auto reply = decode<catalogue::CoordinatorImageReply>(answer->payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->version);
}

std::expected<bool, Error> Brain::coordinator_image_announce(std::uint64_t generation) {
  auto announce = catalogue::CoordinatorImageAnnounce{std::string(KIV_VERSION), generation};
  if (auto sent = brain_send(catalogue::kind::coordinator_image_announce, catalogue::write(announce)); !sent) {
    return std::unexpected(sent.error());
  }
  auto answer = await_raw(catalogue::kind::coordinator_image_announce_reply, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_error) return false;
  auto reply = decode<catalogue::CoordinatorImageAnnounceReply>(answer->payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->accepted;
}

// ---- Network, pairing and seals ----

namespace {

std::optional<std::uint64_t> op_number(const std::optional<effect::OpId>& op) {
  if (!op) return std::nullopt;
  return op->op_id;
}
std::optional<effect::Minter> op_minter(const std::optional<effect::OpId>& op) {
  if (!op) return std::nullopt;
  return op->minter;
}

}  // namespace

std::expected<catalogue::NetStatusReply, Error> Brain::net_status() {
  if (auto sent = brain_send(catalogue::kind::net_status, nullptr); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::NetStatusReply>(std::nullopt, Expect{catalogue::kind::net_status_reply, std::nullopt});
}

std::expected<std::vector<catalogue::NetStreamInfo>, Error> Brain::net_streams() {
  if (auto sent = brain_send(catalogue::kind::net_streams, nullptr); !sent) return std::unexpected(sent.error());
  auto reply = await_reply<catalogue::NetStreamsReply>(std::nullopt, Expect{catalogue::kind::net_streams_reply, std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->streams);
}

std::expected<catalogue::NetDialed, Error> Brain::net_dial(const Json& addr, std::optional<effect::OpId> op) {
  auto req = catalogue::NetDialReq{addr, op_number(op), op_minter(op)};
  if (auto sent = brain_send(catalogue::kind::net_dial, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  const auto want = op_number(op);
  return await_reply<catalogue::NetDialed>(request_deadline(), Expect{catalogue::kind::net_dialed, want},
                                     [&](const catalogue::NetDialed& d) { return d.op_id == want; });
}

std::expected<void, Error> Brain::net_dial_submit(const Json& addr) {
  if (auto sent = brain_send(catalogue::kind::net_dial_submit, catalogue::write(catalogue::NetDialReq{addr, {}, {}})); !sent) {
    return sent;
  }
  auto done = await_reply<DialSubmitted>(request_deadline(), Expect{catalogue::kind::net_dial_submitted, std::nullopt});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<catalogue::NetDialed, Error> Brain::net_dial_loopback() {
  if (auto sent = brain_send(catalogue::kind::net_dial_loopback, nullptr); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::NetDialed>(request_deadline(), Expect{catalogue::kind::net_dialed, std::nullopt},
                                     [](const catalogue::NetDialed& d) { return !d.op_id; });
}

std::expected<catalogue::NetStreamOpened, Error> Brain::net_stream_open_with_lifetime(std::uint64_t conn_id,
                                                                                std::optional<effect::OpId> op,
                                                                                catalogue::StreamLifetime lifetime) {
  auto req = catalogue::NetStreamOpenReq{conn_id, op_number(op), op_minter(op), lifetime};
  if (auto sent = brain_send(catalogue::kind::net_stream_open, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  const auto want = op_number(op);
  return await_reply<catalogue::NetStreamOpened>(request_deadline(), Expect{catalogue::kind::net_stream_opened, want},
                                           [&](const catalogue::NetStreamOpened& o) { return o.op_id == want; });
}

std::expected<std::optional<catalogue::NetSent>, Error> Brain::net_stream_send(std::uint64_t stream_id,
                                                                         std::string_view bytes,
                                                                         std::optional<effect::OpId> op, bool finish) {
  auto req = catalogue::NetStreamSendReq{stream_id, catalogue::b64_encode(bytes), op_number(op), op_minter(op), finish};
  if (auto sent = brain_send(catalogue::kind::net_stream_send, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  if (!op) return std::nullopt;
  const std::uint64_t want = op->op_id;
  auto reply = await_reply<catalogue::NetSent>(request_deadline(), Expect{catalogue::kind::net_sent, want},
                                         [&](const catalogue::NetSent& s) { return s.op_id == want; });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(*reply);
}

std::expected<void, Error> Brain::net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq) {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  stream_next_[stream_id] = from_seq;
  return brain_send(catalogue::kind::net_stream_subscribe, catalogue::write(catalogue::NetStreamSubscribeReq{stream_id, from_seq}));
}

std::expected<bool, Error> Brain::net_stream_unsubscribe(std::uint64_t stream_id) {
  if (auto fresh = ensure_fresh(); !fresh) return std::unexpected(fresh.error());
  stream_next_.erase(stream_id);
  auto req = catalogue::NetStreamUnsubscribeReq{stream_id};
  if (auto sent = brain_send(catalogue::kind::net_stream_unsubscribe, catalogue::write(req)); !sent) {
    return std::unexpected(sent.error());
  }
  auto reply = await_other<catalogue::NetStreamUnsubscribed>(Expect{catalogue::kind::net_stream_unsubscribed, std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->removed;
}

std::expected<bool, Error> Brain::net_stream_retire(std::uint64_t stream_id, bool terminal) {
  auto req = catalogue::NetStreamRetireReq{stream_id, terminal};
  if (auto sent = brain_send(catalogue::kind::net_stream_retire, catalogue::write(req)); !sent) {
    return std::unexpected(sent.error());
  }
  auto reply = await_other<catalogue::NetStreamRetired>(Expect{catalogue::kind::net_stream_retired, std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->removed;
}

std::expected<std::optional<Bytes>, Error> Brain::net_stream_opener(std::uint64_t stream_id) {
  auto req = catalogue::NetStreamOpenerReq{stream_id};
  if (auto sent = brain_send(catalogue::kind::net_stream_opener, catalogue::write(req)); !sent) {
    return std::unexpected(sent.error());
  }
  auto reply = await_other<catalogue::NetStreamOpenerReply>(Expect{catalogue::kind::net_stream_opener_reply, std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->opener_b64) return std::nullopt;
  auto bytes = decode_b64(*reply->opener_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, Error> Brain::net_presence_subscribe() {
  if (auto fresh = ensure_fresh(); !fresh) return fresh;
  presence_next_.reset();
  return brain_send(catalogue::kind::net_presence_subscribe,
                    catalogue::write(catalogue::NetPresenceSubscribeReq{kPresenceFromNewest}));
}

std::expected<catalogue::PairJoinReply, Error> Brain::pair_join(std::string_view subnet, std::string_view code,
                                                          std::optional<Json> responder_addr) {
  auto req = catalogue::PairJoinReq{std::string(subnet), std::string(code), std::move(responder_addr)};
  if (auto sent = brain_send(catalogue::kind::pair_join, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::PairJoinReply>(std::nullopt, Expect{catalogue::kind::pair_joined, std::nullopt});
}

std::expected<std::variant<catalogue::PairJoinReply, catalogue::MetMember>, Error> Brain::pair_meet(std::string_view subnet,
                                                                                      bool verbose) {
  using Answer = std::variant<catalogue::PairJoinReply, catalogue::MetMember>;
  auto req = catalogue::PairMeetReq{std::string(subnet), verbose};
  if (auto sent = brain_send(catalogue::kind::pair_meet, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  return await<Answer>(std::nullopt, Expect{catalogue::kind::met_member, std::nullopt},
                       [](BrainReply& reply) -> std::optional<std::expected<Answer, Error>> {
                         if (auto* j = std::get_if<catalogue::PairJoinReply>(&reply)) return Answer{std::move(*j)};
                         if (auto* m = std::get_if<catalogue::MetMember>(&reply)) return Answer{std::move(*m)};
                         if (auto* e = std::get_if<BrokerError>(&reply)) {
                           return std::unexpected(refused(std::move(e->message)));
                         }
                         return std::nullopt;
                       });
}

std::expected<catalogue::PairJoinReply, Error> Brain::pair_code_submit(std::uint64_t session_id, std::string_view code) {
  auto req = catalogue::PairCodeSubmit{session_id, std::string(code)};
  if (auto sent = brain_send(catalogue::kind::pair_code_submit, catalogue::write(req)); !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply<catalogue::PairJoinReply>(std::nullopt, Expect{catalogue::kind::pair_joined, std::nullopt});
}

std::expected<catalogue::SealCeremonyReply, Error> Brain::seal_enroll(std::string_view endpoint, std::string_view subnet,
                                                                std::string_view pubkey_hex,
                                                                std::string_view backend_kind) {
  auto req = catalogue::SealEnrollReq{std::string(endpoint), std::string(subnet), std::string(pubkey_hex),
                                std::string(backend_kind)};
  if (auto sent = brain_send(catalogue::kind::seal_enroll, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::SealCeremonyReply>(std::nullopt, Expect{catalogue::kind::seal_ceremony_reply, std::nullopt},
                                             &seal_enroll_wording);
}

std::expected<catalogue::SealCeremonyReply, Error> Brain::seal_ceremony(std::string_view endpoint, std::string_view subnet,
                                                                  std::string_view content,
                                                                  std::optional<std::string> destination) {
  auto req = catalogue::SealCeremonyReq{std::string(endpoint), std::string(subnet), catalogue::b64_encode(content),
                                  std::move(destination)};
  if (auto sent = brain_send(catalogue::kind::seal_ceremony, catalogue::write(req)); !sent) return std::unexpected(sent.error());
  return await_reply<catalogue::SealCeremonyReply>(std::nullopt, Expect{catalogue::kind::seal_ceremony_reply, std::nullopt},
                                             &seal_ceremony_wording);
}

std::expected<void, Error> Brain::seal_ceremony_code(std::uint64_t ceremony_id, std::optional<std::string> code,
                                                     std::optional<std::string> signature_hex,
                                                     std::optional<std::pair<std::string, std::string>> enroll) {
  catalogue::SealCeremonyCodeReq req{ceremony_id, std::move(code), std::move(signature_hex), std::nullopt, std::nullopt};
  if (enroll) {
    req.enroll_pubkey_hex = std::move(enroll->first);
    req.enroll_backend_kind = std::move(enroll->second);
  }
  return brain_send(catalogue::kind::seal_ceremony_code, catalogue::write(req));
}

}  // namespace kiv::brain

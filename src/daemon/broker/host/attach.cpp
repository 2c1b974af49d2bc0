#include "daemon/broker/host/attach.hpp"

#include <vector>

#include "daemon/broker/host/detach.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"
#include "store/mechanics/obstap.hpp"

namespace kiv::broker::host {

namespace {

std::string_view intent_word(catalogue::AttachIntent intent) {
  switch (intent) {
    case catalogue::AttachIntent::Viewer:
      return "viewer";
    case catalogue::AttachIntent::Control:
      return "control";
    case catalogue::AttachIntent::Take:
      return "take";
  }
  return "control";
}

std::string or_text(const std::optional<std::string>& v, std::string_view absent) {
  return v ? *v : std::string(absent);
}

SubscribeDecision decided(catalogue::SubscribeOutcome outcome, std::string word) { return {std::move(outcome), std::move(word)}; }

SubscribeDecision busy(std::string by) { return decided(catalogue::outcome::BusyControlled{std::move(by)}, "busy"); }

}  // namespace

std::expected<std::uint64_t, HostError> handle_subscribe(const frame::Json& payload,
                                                         const std::shared_ptr<conn::BrokerConn>& conn,
                                                         const FindSession& find) {
  auto req = catalogue::read<catalogue::SubscribeReq>(payload);
  if (!req) {
    HostError e{"bad subscribe payload: " + req.error()};
    emit::emit_line("SUBSCRIBE_REFUSED: session=- by=- intent=- reason=" + e.text());
    return std::unexpected(std::move(e));
  }
  auto found = find(req->session_id);
  std::optional<std::pair<catalogue::SubscribeOutcome, std::optional<std::string>>> answer;
  if (found.session) {
    auto st = found.session->output->lock();
    // A session whose parties were given their "exit" is gone, though this
    // request found it a moment before: whoever attached now would wait for
    // an "exit" that was sent already.
    if (!st->ended) answer = subscribe_session(*st, conn, *req);
  }
  if (!answer) {
    HostError e{"no such session " + std::to_string(req->session_id)};
    emit::emit_line("SUBSCRIBE_REFUSED: session=" + std::to_string(req->session_id) + " by=" + or_text(req->by, "-") +
                    " intent=" + std::string(intent_word(req->intent)) +
                    " live_sessions=" + std::to_string(found.live_sessions) + " reason=" + e.text());
    return std::unexpected(std::move(e));
  }
  auto& [outcome, note] = *answer;
  (void)conn::send_bounded(*conn, catalogue::subscribed_event(req->session_id, std::move(outcome), std::move(note)));
  return req->session_id;
}

std::pair<catalogue::SubscribeOutcome, std::optional<std::string>> subscribe_session(
    OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn, const catalogue::SubscribeReq& req) {
  const std::uint64_t old_gen = st.controller ? st.controller->gen : 0;
  const std::optional<std::string> old_by = controller_by(st);
  SubscribeDecision d = arbitrate_subscribe(st, conn, req);
  // The note is the engine room's, whose seat this host does not serve.
  std::optional<std::string> note;
  const bool controls = std::holds_alternative<catalogue::outcome::Controller>(d.outcome) ||
                        std::holds_alternative<catalogue::outcome::TookControl>(d.outcome);
  if (controls) set_ceremony_capability(st, conn->id(), req.seal_ceremony);
  emit::emit_line("SUBSCRIBE_DECISION: session=" + std::to_string(st.session_id) + " endpoint=" +
                  or_text(st.endpoint, "-") + " by=" + or_text(req.by, "local") + " conn=" + std::to_string(conn->id()) +
                  " intent=" + std::string(intent_word(req.intent)) + " old_by=" + or_text(old_by, "-") +
                  " old_gen=" + std::to_string(old_gen) + " req_gen=" + std::to_string(req.gen) +
                  " decision=" + d.word);
  return {std::move(d.outcome), std::move(note)};
}

SubscribeDecision arbitrate_subscribe(OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn,
                                      const catalogue::SubscribeReq& req) {
  auto attach_controller = [&] { broker_attach_controller(st, conn, req.by, req.from_seq, req.gen); };
  auto attach_as_viewer = [&] {
    attach_viewer(st, conn, req.from_seq, req.by);
    publish_viewer_count(st);
    return decided(catalogue::outcome::Viewer{}, "viewer");
  };
  // Revokes the holder and attaches; "took" for a take, else "controller".
  auto take_over = [&](bool took) {
    revoke_controller(st, req.by.value_or(""));
    attach_controller();
    return took ? decided(catalogue::outcome::TookControl{}, "took") : decided(catalogue::outcome::Controller{}, "controller");
  };

  if (req.intent == catalogue::AttachIntent::Viewer) {
    if (st.viewers.size() >= kMaxViewers) return busy(std::string(kViewerCapReached));
    return attach_as_viewer();
  }

  evict_stalled_controller(st, Clock::now(), false);
  if (!st.controller) {
    attach_controller();
    return decided(catalogue::outcome::Controller{}, "controller");
  }

  const Controller& holder = *st.controller;
  if (req.by == holder.by) {
    if (req.gen != 0 && holder.gen == req.gen && holder.conn == conn && holder.from_seq == req.from_seq) {
      return decided(catalogue::outcome::Controller{}, "idempotent");
    }
    if (req.gen != 0 && holder.gen != 0 && holder.gen != req.gen) {
      if (req.gen < holder.gen) return busy(holder.by.value_or(""));
      return take_over(req.intent == catalogue::AttachIntent::Take);
    }
    attach_controller();
    return decided(catalogue::outcome::Controller{}, "controller");
  }

  // The bys differ.
  if (!req.by) return attach_as_viewer();  // no cap check: a local watcher is always let in
  if (!holder.by) {
    attach_controller();
    return decided(catalogue::outcome::Controller{}, "controller");
  }
  if (req.intent == catalogue::AttachIntent::Take) return take_over(true);
  return busy(*holder.by);
}

void broker_attach_controller(OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn,
                              std::optional<std::string> by, std::uint64_t from_seq, std::uint64_t gen) {
  const std::string session = std::to_string(st.session_id);
  if (auto old = std::exchange(st.controller, std::nullopt)) {
    conn::lifecycle(*old->conn, "controller-replaced", "session=" + session + " new_conn=" + std::to_string(conn->id()));
  }  // the old record goes here: its queue closes and its writer ends

  conn::annotate(*conn, "controller session=" + session + " endpoint=" + or_text(st.endpoint, "-") +
                            " by=" + or_text(by, "local"));
  conn::lifecycle(*conn, "controller-attach", "session=" + session + " from_seq=" + std::to_string(from_seq));
  const std::uint64_t epoch = st.attach_epoch->fetch_add(1) + 1;

  auto [sink, items] = bounded_queue<ControllerItem>(kControllerQueueCapacity);
  Controller c;
  c.sink = std::move(sink);
  c.by = std::move(by);
  c.last_enqueued = Clock::now();
  c.conn = conn;
  c.gen = gen;
  c.from_seq = from_seq;
  c.writer = start_writer("ctl-writer", [args = ControllerWriterArgs{st.session_id, conn, attach_backlog(st, from_seq),
                                                                     std::move(items), st.resume_seq, st.attach_epoch,
                                                                     epoch, c.write_started, c.revoked_by}]() mutable {
    controller_writer(std::move(args));
  });
  st.controller = std::move(c);
  publish_controller(st);
}

void attach_viewer(OutputState& st, const std::shared_ptr<conn::BrokerConn>& conn, std::uint64_t from_seq,
                   std::optional<std::string> by) {
  const std::uint64_t vid = st.next_viewer_id++;
  const std::string session = std::to_string(st.session_id);
  conn::annotate(*conn, "viewer session=" + session + " endpoint=" + or_text(st.endpoint, "-") +
                            " vid=" + std::to_string(vid));
  conn::lifecycle(*conn, "viewer-attach",
                  "session=" + session + " vid=" + std::to_string(vid) + " from_seq=" + std::to_string(from_seq));

  std::vector<frame::Envelope> backlog{catalogue::size_event(st.session_id, st.rows, st.cols)};
  Backlog frames = attach_backlog(st, from_seq);
  for (const auto& [seq, bytes] : frames.frames) {
    backlog.push_back(frames.repaint ? catalogue::output_sync_event(st.session_id, seq, bytes)
                                     : catalogue::output_event(st.session_id, seq, bytes));
  }

  auto [sink, items] = bounded_queue<codec::EncodedFrame>(kViewerQueueCapacity);
  ViewerEntry v;
  v.sink = std::move(sink);
  v.by = std::move(by);
  v.conn = conn;
  v.writer = start_writer("viewer-writer", [args = ViewerWriterArgs{st.session_id, conn, std::move(backlog),
                                                                    std::move(items), v.evicted}]() mutable {
    viewer_writer(std::move(args));
  });
  st.viewers.insert_or_assign(vid, std::move(v));
}

bool revoke_controller(OutputState& st, const std::string& taken_by) {
  if (!st.controller) return false;
  st.controller->revoked_by->set(taken_by);
  conn::lifecycle(*st.controller->conn, "controller-revoked",
                  "session=" + std::to_string(st.session_id) + " taken_by=" + taken_by);
  return true;
}

std::optional<std::pair<std::uint64_t, std::string>> repaint_backlog(OutputState& st, std::uint64_t from_seq) {
  if (st.next_seq == 0) return std::nullopt;
  const std::uint64_t oldest_retained = st.next_seq - st.ring.size();
  // Chunks between from_seq and the ring's start are gone: a replay would
  // leave the client's screen without them, so it gets the whole screen.
  const bool replay = from_seq != 0 && from_seq >= st.presentation_floor && from_seq >= oldest_retained;
  if (replay) return std::nullopt;
  std::string bytes = st.screen.repaint();
  obstap::tap_bytes(st.session_id, "repaint", bytes);
  return std::pair{st.next_seq - 1, std::move(bytes)};
}

Backlog attach_backlog(OutputState& st, std::uint64_t from_seq) {
  Backlog b;
  if (auto repaint = repaint_backlog(st, from_seq)) {
    b.repaint = true;
    b.frames.push_back(std::move(*repaint));
    return b;
  }
  for (const auto& chunk : st.ring) {
    if (chunk.seq >= from_seq) b.frames.emplace_back(chunk.seq, chunk.bytes);
  }
  return b;
}

void set_ceremony_capability(OutputState& st, std::uint64_t conn_id, bool capable) {
  if (st.controller && st.controller->conn->id() == conn_id) st.controller->ceremony_capable = capable;
}

std::optional<std::string> controller_by(const OutputState& st) {
  return st.controller ? st.controller->by : std::nullopt;
}

}  // namespace kiv::broker::host

#include "daemon/broker/host/resize.hpp"

#include <thread>

#include "daemon/broker/settings.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"

namespace kiv::broker::host {

std::expected<void, HostError> handle_resize(const frame::Json& payload, conn::BrokerConn& conn,
                                             const FindSession& find) {
  auto req = catalogue::read<catalogue::ResizeReq>(payload);
  if (!req) return std::unexpected(HostError{"bad resize payload: " + req.error()});
  auto found = find(req->session_id);
  if (!found.session) return std::unexpected(HostError{"no such session " + std::to_string(req->session_id)});
  SessionOutput& output = *found.session->output;
  {
    auto st = output.lock();
    if (!holds_controller_slot(*st, conn)) {
      return std::unexpected(HostError{"resize is controller-exclusive: only the interactive controller may resize"});
    }
  }
  if (auto begun = begin_resize(output, req->rows, req->cols); !begun) return begun;
  settle_drain(output);
  mark_pty_resized(*output.lock());
  auto resized = found.session->pty->resize(req->rows, req->cols);
  if (resized) {
    resize_window_seam();
    commit_resize(*output.lock(), req->rows, req->cols);
    return {};
  }
  abort_resize(*output.lock());
  return std::unexpected(HostError{"resize failed: " + resized.error().text()});
}

std::expected<void, HostError> begin_resize(SessionOutput& output, std::uint16_t rows, std::uint16_t cols) {
  const auto deadline = Clock::now() + kTransitionWait;
  while (true) {
    auto opened = open_transition(*output.lock(), rows, cols);
    if (opened) return {};
    if (Clock::now() >= deadline) return std::unexpected(opened.error());
    std::this_thread::sleep_for(kTransitionRetry);
  }
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, HostError> open_transition(OutputState& st,
                                                                                   std::uint16_t rows,
                                                                                   std::uint16_t cols) {
  if (st.resize) return std::unexpected(HostError{std::string(kResizeInFlight)});
  ResizeTransition t;
  t.old_epoch = st.geometry_epoch;
  t.new_epoch = st.geometry_epoch + 1;
  t.old_rows = st.rows;
  t.old_cols = st.cols;
  t.new_rows = rows;
  t.new_cols = cols;
  st.resize = std::move(t);
  return std::pair{st.rows, st.cols};
}

void settle_drain(SessionOutput& output) {
  const auto cap = Clock::now() + kSettleCap;
  std::uint64_t mark = next_seq_of(*output.lock());
  auto quiet_since = Clock::now();
  while (true) {
    if (Clock::now() >= cap) {
      emit::emit_line("RESIZE_SETTLE_CAP: the drain never went still within " + std::to_string(kSettleCap.count()) +
                      "ms (a continuously-producing child); proceeding with the resize — in-flight old-geometry "
                      "bytes may land in the new epoch [REQ-RC-RESIZE-GEOMETRY-EPOCH]");
      return;
    }
    std::this_thread::sleep_for(kSettlePoll);
    const std::uint64_t seq = next_seq_of(*output.lock());
    if (seq != mark) {
      mark = seq;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= kQuietWindow) {
      return;
    }
  }
}

void mark_pty_resized(OutputState& st) {
  if (st.resize) st.resize->pty_resized = true;
}

void resize_window_seam() {
  const auto ms = numeric_setting("KIV_TEST_RESIZE_WINDOW_MS");
  if (!ms || *ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

void commit_resize(OutputState& st, std::uint16_t rows, std::uint16_t cols) {
  auto transition = std::exchange(st.resize, std::nullopt);
  if (st.ended) return;
  std::string captured;
  if (transition) {
    captured = replay_held(st, *transition, rows, cols);
  } else {
    st.screen.resize(rows, cols);
  }
  st.geometry_epoch += 1;
  apply_size(st, rows, cols);
  if (transition) resize_sync(st, *transition, captured);
}

void abort_resize(OutputState& st) {
  auto transition = std::exchange(st.resize, std::nullopt);
  if (!transition || st.ended) return;
  for (auto& held : transition->held) {
    held.epoch = transition->old_epoch;
    held.rows = transition->old_rows;
    held.cols = transition->old_cols;
  }
  const std::string captured = replay_held(st, *transition, transition->old_rows, transition->old_cols);
  resize_sync(st, *transition, captured);
}

void finish_transition(OutputState& st) {
  if (!st.resize) return;
  if (st.resize->pty_resized) return commit_resize(st, st.resize->new_rows, st.resize->new_cols);
  abort_resize(st);
}

std::string replay_held(OutputState& st, const ResizeTransition& t, std::uint16_t rows, std::uint16_t cols) {
  if (t.overflow_bytes > 0) {
    emit::emit_line(
        "RESIZE_HOLD_OVERFLOW:" + std::to_string(st.session_id) + ": " + std::to_string(t.overflow_bytes) +
        " byte(s) of held output exceeded the " + std::to_string(kHoldCapacity) +
        "-byte hold and were dropped from the grid parse (the ring still recorded them; live delivery was "
        "SUPPRESSED, so they were never delivered raw either). The commit-time sync repaint leaves every sink and "
        "the grid sharing the same self-healing partial view — strictly more consistent than raw delivery of the "
        "same overflow, and kept loud [REQ-RC-RESIZE-GEOMETRY-EPOCH][REQ-RC-RESIZE-PRESENTATION-BARRIER]");
  }
  std::pair current{t.old_rows, t.old_cols};
  std::string captured;
  for (const auto& held : t.held) {
    if (std::pair{held.rows, held.cols} != current) {
      st.screen.resize(held.rows, held.cols);
      current = {held.rows, held.cols};
    }
    captured += st.screen.feed_collect(held.bytes);
  }
  if (current != std::pair{rows, cols}) st.screen.resize(rows, cols);
  return captured;
}

void resize_sync(OutputState& st, const ResizeTransition& t, std::string_view captured) {
  st.presentation_floor = st.next_seq;
  if (st.next_seq == 0) return;
  const std::uint64_t seq = t.first_held_seq ? t.last_held_seq : st.next_seq - 1;
  const codec::EncodedFrame frame = output_frame(st.session_id, seq, st.screen.repaint() + std::string(captured), true);
  fan_out_viewers(st, frame);
  if (!st.controller) return;
  st.controller->last_enqueued = Clock::now();
  ControllerItem item{ControllerItem::Kind::Sync, seq, frame};
  // A closed queue is the output path's to act on.
  if (st.controller->sink.offer(item) == Offer::Full) {
    emit::emit_line("RESIZE_SYNC_DROP:" + std::to_string(st.session_id) +
                    ": the controller's live queue was Full at the transition sync point; its cursor stays below the "
                    "presentation floor and the next resume is served the repaint shape instead "
                    "[REQ-RC-RESIZE-PRESENTATION-BARRIER]");
  }
}

void apply_size(OutputState& st, std::uint16_t rows, std::uint16_t cols) {
  st.rows = rows;
  st.cols = cols;
  fan_out_viewers(st, codec::EncodedFrame(catalogue::size_event(st.session_id, rows, cols)));
}

void note_held_seq(ResizeTransition& t, std::uint64_t seq) {
  if (!t.first_held_seq) t.first_held_seq = seq;
  t.last_held_seq = seq;
}

void hold_output(ResizeTransition& t, std::string_view bytes) {
  const bool resized = t.pty_resized;
  const std::uint64_t epoch = resized ? t.new_epoch : t.old_epoch;
  if (t.held_bytes + bytes.size() > kHoldCapacity) {
    t.overflow_bytes += bytes.size();
    return;
  }
  t.held_bytes += bytes.size();
  if (!t.held.empty() && t.held.back().epoch == epoch) {
    t.held.back().bytes.append(bytes);
    return;
  }
  t.held.push_back(HeldChunk{std::string(bytes), epoch, resized ? t.new_rows : t.old_rows,
                             resized ? t.new_cols : t.old_cols});
}

}  // namespace kiv::broker::host

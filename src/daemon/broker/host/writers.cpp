#include "daemon/broker/host/writers.hpp"

#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/thread.hpp"
#include "daemon/broker/status.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"

namespace kiv::broker::host {

namespace {

std::uint64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Raises `cell` to at least `value`.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t cur = cell.load();
  while (cur < value && !cell.compare_exchange_weak(cur, value)) {
  }
}

std::string controller_role(std::uint64_t session_id) {
  return "role=controller session=" + std::to_string(session_id);
}

void controller_exit_note(const conn::BrokerConn& conn, std::uint64_t session_id, std::string_view reason) {
  conn::lifecycle(conn, "writer-exit", controller_role(session_id) + " reason=" + std::string(reason));
}

}  // namespace

void mark_write_start(WriteStartCell& cell, bool writing) {
  cell.set(writing ? std::optional(Clock::now()) : std::nullopt);
}

bool writer_lease_revoked(RevokedCell& revoked_by, std::uint64_t session_id, conn::BrokerConn& conn) {
  auto taker = revoked_by.take();
  if (!taker) return false;
  (void)conn::send_bounded(conn, catalogue::displaced_event(session_id, *taker));
  controller_exit_note(conn, session_id, "lease-revoked taken_by=" + *taker);
  return true;
}

void note_stall_evict(std::uint64_t session_id, const conn::BrokerConn& conn, const codec::Error& error) {
  if (error.kind != codec::Kind::TimedOut) return;
  // The label carries "conn=<id>", the connection's notes and its clock stamp.
  emit::emit_line("BRAIN_SUBSCRIBER_STALL_EVICT:" + std::to_string(session_id) + " " + conn::conn_label(conn) +
                  " — controller conn write exceeded its bound; physical conn poisoned + retired (writer released, "
                  "EOF cleanup follows) [REQ-HAZARD-BROKER-VIEWER-BRAIN-DECOUPLE]");
  count_stall_evict();
}

void count_stall_evict() { broker::count_stall_evict(unix_ms()); }

void controller_writer(ControllerWriterArgs a) {
  conn::BrokerConn& conn = *a.conn;
  auto write_failed = [&](const codec::Error& e) {
    note_stall_evict(a.session_id, conn, e);
    controller_exit_note(conn, a.session_id, "write-failed kind=" + std::string(codec::kind_name(e.kind)));
  };
  auto ended = [&](std::string_view reason) {
    if (!writer_lease_revoked(*a.revoked_by, a.session_id, conn)) controller_exit_note(conn, a.session_id, reason);
  };

  for (const auto& [seq, bytes] : a.backlog.frames) {
    const codec::EncodedFrame frame = output_frame(a.session_id, seq, bytes, a.backlog.repaint);
    mark_write_start(*a.write_started, true);
    // Written only while no newer controller has attached.
    auto written = conn::bounded_write_if(conn, frame, *a.attach_epoch, a.epoch);
    mark_write_start(*a.write_started, false);
    if (!written) return write_failed(written.error());
    if (*written == conn::WriteResult::Skipped) return ended("superseded");
    raise_to(*a.resume_seq, seq + 1);
  }

  while (auto item = a.items.recv()) {
    mark_write_start(*a.write_started, true);
    auto written = conn::send_bounded(conn, item->wire);
    mark_write_start(*a.write_started, false);
    if (!written) return write_failed(written.error());
    switch (item->kind) {
      case ControllerItem::Kind::Live: {
        // Only from the exact expected value: a gap leaves resume_seq behind.
        std::uint64_t expected = item->seq;
        a.resume_seq->compare_exchange_strong(expected, item->seq + 1);
        break;
      }
      case ControllerItem::Kind::Sync:
        raise_to(*a.resume_seq, item->seq + 1);
        break;
      case ControllerItem::Kind::Exit:
      case ControllerItem::Kind::Ceremony:
        break;
    }
  }
  ended("channel-closed");
}

void viewer_writer(ViewerWriterArgs a) {
  conn::ViewerExitGuard exit_note(a.conn, a.session_id, "write-failed");
  for (const auto& envelope : a.backlog) {
    if (!conn::send_bounded(*a.conn, envelope)) return;
  }
  while (auto frame = a.items.recv()) {
    if (!conn::send_bounded(*a.conn, *frame)) return;
  }
  exit_note.set_reason("channel-closed");
  if (a.evicted->load()) (void)conn::send_bounded(*a.conn, catalogue::viewer_evicted_event(a.session_id));
}

WriterHandle start_writer(std::string name, std::move_only_function<void()> body) {
  WriterHandle handle;
  try {
    spawn(std::move(name), [body = std::move(body), finished = handle.finished]() mutable {
      body();
      finished->store(true);
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return handle;
}

}  // namespace kiv::broker::host

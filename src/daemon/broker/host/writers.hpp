// The writer threads of attached parties.
//
// Every controller and viewer of a hosted session has one writer: a thread
// that first sends the party's backlog, then writes each frame of its queue
// (serialised once for every party, output.hpp) to the party's broker
// connection, so that a slow client holds up only its own writer. A writer never retries a write and ends when its
// queue closes (the party was dropped), a write fails, or (controller only)
// a newer controller attached. Writers run detached (see `WriterHandle`) and
// own everything they use through shared handles.
//
// The controller's writer also advances the session's resume_seq, marks its
// writes in flight (for the stall check of detach.hpp), and tells its client
// "displaced" when the controls were taken away; a viewer's writer tells an
// evicted viewer "viewer_evicted". Each writer's end is traced with one
// "writer-exit" connection lifecycle line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/broker/host/output.hpp"
#include "daemon/codec.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"

namespace kiv::broker::host {

// What an attach sends before live output: one repaint (sync) or the
// retained chunks from the asked sequence number on.
struct Backlog {
  bool repaint = false;
  std::vector<std::pair<std::uint64_t, std::string>> frames;  // (seq, bytes)
};

struct ControllerWriterArgs {
  std::uint64_t session_id = 0;
  std::shared_ptr<conn::BrokerConn> conn;
  Backlog backlog;
  QueueReceiver<ControllerItem> items;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq;
  std::shared_ptr<std::atomic<std::uint64_t>> attach_epoch;
  std::uint64_t epoch = 0;  // attach_epoch as this controller attached
  std::shared_ptr<WriteStartCell> write_started;
  std::shared_ptr<RevokedCell> revoked_by;
};

struct ViewerWriterArgs {
  std::uint64_t session_id = 0;
  std::shared_ptr<conn::BrokerConn> conn;
  std::vector<frame::Envelope> backlog;
  QueueReceiver<codec::EncodedFrame> items;
  std::shared_ptr<std::atomic<bool>> evicted;
};

// The thread bodies.
void controller_writer(ControllerWriterArgs args);
void viewer_writer(ViewerWriterArgs args);

// Starts `body` on a detached thread named `name`; the handle's flag rises
// when the body has ended. A thread that cannot be started is a panic
// ("failed to spawn thread").
WriterHandle start_writer(std::string name, std::move_only_function<void()> body);

// Stores now into the cell with true, clears it with false.
void mark_write_start(WriteStartCell& cell, bool writing);

// When the controls were taken away: sends "displaced" naming the taker,
// notes "lease-revoked" and returns true. Otherwise false.
bool writer_lease_revoked(RevokedCell& revoked_by, std::uint64_t session_id, conn::BrokerConn& conn);

// A controller write that timed out: one BRAIN_SUBSCRIBER_STALL_EVICT line
// and a counted stall eviction. Other errors are left to the exit note.
void note_stall_evict(std::uint64_t session_id, const conn::BrokerConn& conn, const codec::Error& error);

// Counts one stall eviction now in the broker's process-wide statistics,
// which "stall-evicts" reports (broker/status.hpp).
void count_stall_evict();

}  // namespace kiv::broker::host

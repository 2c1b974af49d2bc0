// Kill, teardown and the end of a hosted session.
//
// A session ends when its child exits. "kill" (no reply on success; "bad
// kill payload: <error>", "no such session <id>") asks the session's console
// to kill the child; "session-teardown" (no reply, an unknown session is no
// error; an endpoint that is not a valid endpoint id is a bad payload) kills
// the process tree of the session found by id or by endpoint.
// Neither touches the table: every session has an exit waiter, a thread that
// spawn starts, which sees the child end, takes the row out of the table,
// kills what is left of the tree, lets the last output land (the reader
// quiet for kOutputQuietSpan, at most kOutputDrainCap), and then queues
// "exit" {session_id, code} behind everything each party was given. A
// party whose queue stays full (or closed) for kExitOfferWait gets its
// "exit" written straight to its connection instead (EXIT_QUEUE_FALLBACK).
// Last it clears the attach fields of the endpoint's info.json and advances
// the endpoint's resume stamp generation. The parties themselves leave when
// the output state goes with its last holder, closing their queues after
// the "exit". The parties are collected and the session is marked ended in
// one hold of the output lock (close_to_parties): every party attached by
// then gets the "exit", and none attaches later.
//
// The code is the child's exit code, or 128 + the signal that killed it;
// none (null) when waiting failed (EXIT_WAIT_FAILED).
//
// Locks: the waiter takes the table lock to remove the row and the output
// lock twice, never two at once, and waits for queues and the reader holding
// neither; the session-end bookkeeping takes the resume record's lock under
// the output lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/broker/dispatch.hpp"
#include "daemon/broker/session.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"
#include "platform/pty.hpp"

namespace kiv::broker {

// After the child exits: the longest wait for its output to land, and the
// stillness that counts as landed.
inline constexpr std::chrono::milliseconds kOutputDrainCap{5000};
inline constexpr std::chrono::milliseconds kOutputQuietSpan{300};
// How long "exit" may wait for room in a party's queue, and how often it tries.
inline constexpr std::chrono::milliseconds kExitOfferWait{3000};
inline constexpr std::chrono::milliseconds kExitOfferRetry{10};
// One bounded wait for the child; the waiter waits again until it ends.
inline constexpr std::chrono::milliseconds kChildWaitSlice{60000};
// The longest the waiter waits for spawn to have inserted its row.
inline constexpr std::chrono::milliseconds kRowReadyWait{30000};

Outcome handle_kill(const Request& request);
Outcome handle_session_teardown(const Request& request);

// What spawn hands the exit waiter.
struct ExitWaiter {
  std::shared_ptr<pty::PtySurface> console;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<ResumeRecords> resume_records;
  std::shared_ptr<host::SessionOutput> output;
  std::uint64_t session_id = 0;
  std::string endpoint;
  bool suppressed = false;  // KIV_TEST_EXIT_WAITER_SUPPRESSED: end at once
  bool fail_wait = false;   // KIV_TEST_EXIT_WAIT_ERR: the wait fails with that text
  // Ready once spawn has inserted the row and answered; not valid: no wait.
  std::shared_future<void> row_ready;
};

// The waiter's body.
void broker_exit_waiter(ExitWaiter waiter);
// Runs it on a detached thread ("exit-waiter").
void start_exit_waiter(ExitWaiter waiter);

// The parties an "exit" goes to: copies of their queue ends, with their
// connections. Output lock held.
struct ExitRecipients {
  std::optional<std::pair<host::QueueSender<host::ControllerItem>, std::shared_ptr<conn::BrokerConn>>> controller;
  std::vector<std::pair<host::QueueSender<codec::EncodedFrame>, std::shared_ptr<conn::BrokerConn>>> viewers;
};
ExitRecipients exit_recipients(const host::OutputState& st);

// Offers `item` to `sink` until taken, for at most kExitOfferWait; failing
// that, writes `envelope` directly to `conn` (EXIT_QUEUE_FALLBACK).
template <class T>
void send_exit(host::QueueSender<T>& sink, T item, conn::BrokerConn& conn, const frame::Envelope& envelope);
extern template void send_exit(host::QueueSender<host::ControllerItem>&, host::ControllerItem, conn::BrokerConn&,
                               const frame::Envelope&);
extern template void send_exit(host::QueueSender<codec::EncodedFrame>&, codec::EncodedFrame, conn::BrokerConn&,
                               const frame::Envelope&);

// Closes the session to parties, in one step under the output lock: a
// resize transition still open is finished (its held output reaches the
// parties), the state is marked ended, and the parties attached now are
// returned. Whoever attaches after this could never be sent the "exit", so
// nobody does (host/attach.hpp answers "no such session").
ExitRecipients close_to_parties(host::OutputState& st);

// Hands `exit` to every party that close_to_parties returns (send_exit).
// Takes the output lock itself, and lets it go before any wait on a queue.
void send_exit_to_parties(host::SessionOutput& output, const frame::Envelope& exit);

// The session-end bookkeeping, for a session with an endpoint: wakes the
// attach observer, advances the endpoint's resume stamp generation and, under
// that record's lock, clears driven_by, controlled and viewer_count in its
// info.json (failures ignored). Output lock held.
void end_session_attach(host::OutputState& st, ResumeRecords& records);

}  // namespace kiv::broker

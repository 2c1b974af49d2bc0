#include "daemon/broker/exit.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/thread.hpp"
#include "daemon/broker/host/resize.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::broker {

namespace {

using std::chrono::milliseconds;

// The child's exit status, or the text of the failed wait.
std::expected<pty::ExitStatus, std::string> wait_for_child(const ExitWaiter& w) {
  while (true) {
    auto waited = pty::wait_child(*w.console, kChildWaitSlice);
    if (waited && !*waited) continue;  // still running
    if (w.fail_wait) return std::unexpected(std::string("KIV_TEST_EXIT_WAIT_ERR"));
    if (!waited) return std::unexpected(waited.error().text());
    return **waited;
  }
}

std::uint64_t ms_since(Clock::time_point then) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - then).count(), 0));
}

}  // namespace

template <class T>
void send_exit(host::QueueSender<T>& sink, T item, conn::BrokerConn& conn, const frame::Envelope& envelope) {
  const auto deadline = Clock::now() + kExitOfferWait;
  while (true) {
    const host::Offer offered = sink.offer(item);
    if (offered == host::Offer::Taken) return;  // behind all the output the party was given
    if (offered == host::Offer::Closed || Clock::now() >= deadline) break;
    // Nothing tells a producer when a queue gains room; its writer drains it meanwhile.
    std::this_thread::sleep_for(kExitOfferRetry);
  }
  emit::emit_line("EXIT_QUEUE_FALLBACK: conn=" + std::to_string(conn.id()) +
                  " — exit frame direct-written (sink queue full/closed past " +
                  std::to_string(kExitOfferWait.count()) +
                  "ms; ordering already lost to the wedge) [REQ-BROKER-OUTPUT-BEFORE-EXIT]");
  (void)conn::send_bounded(conn, envelope);
}

template void send_exit(host::QueueSender<host::ControllerItem>&, host::ControllerItem, conn::BrokerConn&,
                        const frame::Envelope&);
template void send_exit(host::QueueSender<codec::EncodedFrame>&, codec::EncodedFrame, conn::BrokerConn&,
                        const frame::Envelope&);

Outcome handle_kill(const Request& request) {
  auto req = catalogue::read<catalogue::KillReq>(request.envelope.payload);
  if (!req) return std::unexpected("bad kill payload: " + req.error());
  std::lock_guard table(request.state.sessions->mu);
  auto it = request.state.sessions->rows.find(req->session_id);
  if (it == request.state.sessions->rows.end()) return std::unexpected("no such session " + std::to_string(req->session_id));
  // The exit waiter sees the end and takes the row out.
  if (it->second.pty) pty::kill_child(*it->second.pty);
  return {};
}

Outcome handle_session_teardown(const Request& request) {
  auto req = catalogue::read<catalogue::TeardownReq>(request.envelope.payload);
  if (!req) return std::unexpected("bad session-teardown payload: " + req.error());
  const std::optional<std::string> endpoint =
      req->endpoint && !req->endpoint->empty() ? req->endpoint : std::nullopt;
  if (endpoint) {
    if (auto valid = check_request_endpoint(*endpoint); !valid) {
      return std::unexpected("bad session-teardown payload: " + valid.error());
    }
  }
  std::optional<std::uint32_t> pid;
  std::shared_ptr<pty::PtySurface> console;
  {
    std::lock_guard table(request.state.sessions->mu);
    for (const auto& [id, row] : request.state.sessions->rows) {
      if (id == req->session_id || (endpoint && row.endpoint == *endpoint)) {
        pid = row.pid;
        console = row.pty;  // held: the child stays unreaped, so its pid cannot be reused meanwhile
        break;
      }
    }
  }
  if (pid) proc::kill_tree(*pid);
  if (console) pty::kill_child(*console);
  return {};
}

ExitRecipients exit_recipients(const host::OutputState& st) {
  ExitRecipients r;
  if (st.controller) r.controller.emplace(st.controller->sink, st.controller->conn);
  for (const auto& [vid, viewer] : st.viewers) r.viewers.emplace_back(viewer.sink, viewer.conn);
  return r;
}

ExitRecipients close_to_parties(host::OutputState& st) {
  // Output held for a resize goes out now, or it would follow the "exit".
  host::finish_transition(st);
  st.ended = true;
  return exit_recipients(st);
}

void send_exit_to_parties(host::SessionOutput& output, const frame::Envelope& exit) {
  ExitRecipients parties = close_to_parties(*output.lock());
  const codec::EncodedFrame wire(exit);
  if (parties.controller) {
    auto& [sink, conn] = *parties.controller;
    send_exit(sink, host::ControllerItem{host::ControllerItem::Kind::Exit, 0, wire}, *conn, exit);
  }
  for (auto& [sink, conn] : parties.viewers) send_exit(sink, wire, *conn, exit);
}

void end_session_attach(host::OutputState& st, ResumeRecords& records) {
  if (!st.endpoint) return;
  if (st.wake_observer) st.wake_observer();
  auto record = records.get(*st.endpoint);
  std::lock_guard hold(record->mu);
  record->stamp_gen.fetch_add(1);
  auto dir = perch::perch_dir(*st.endpoint);
  if (!dir) return;
  (void)info::modify_info_locked(*dir, [](info::InfoJson& r) {
    r.driven_by.reset();
    r.controlled = false;
    r.viewer_count = 0;
  });
}

void broker_exit_waiter(ExitWaiter w) {
  if (w.suppressed) return;
  auto status = wait_for_child(w);
  if (w.row_ready.valid()) (void)w.row_ready.wait_for(kRowReadyWait);

  std::optional<HostedSession> row;
  {
    std::lock_guard table(w.sessions->mu);
    if (auto node = w.sessions->rows.extract(w.session_id)) row = std::move(node.mapped());
  }
  const std::string session = std::to_string(w.session_id);
  if (row) {
    w.sessions->removed.notify_all();
    emit::emit_line("SPAWN_PHASE:" + row->endpoint + " phase=row_removed session=" + session +
                    " lived_ms=" + std::to_string(ms_since(row->spawned_at)));
    // What is left of the tree goes; its last output lands before "exit".
    pty::kill_child(*w.console);
    if (row->reader) (void)reader::wait_output_quiet(*row->reader, kOutputQuietSpan, kOutputDrainCap);
    row.reset();
  } else {
    emit::emit_line("SPAWN_PHASE:<no-row> phase=row_removed session=" + session +
                    " entry=absent — already de-tabled elsewhere; no lifetime is known and none is invented");
  }

  std::optional<std::int32_t> code;
  if (status) {
    code = status->shell_code();
  } else {
    emit::emit_line("EXIT_WAIT_FAILED:" + w.endpoint + " session=" + session + ": " + status.error() +
                    " — the reap completed; the Exit record names the code ABSENT");
  }
  const frame::Envelope exit = catalogue::envelope(catalogue::kind::exit, catalogue::ExitEvent{w.session_id, code});

  send_exit_to_parties(*w.output, exit);
  end_session_attach(*w.output->lock(), *w.resume_records);
}

void start_exit_waiter(ExitWaiter waiter) {
  try {
    spawn("exit-waiter", [waiter = std::move(waiter)]() mutable { broker_exit_waiter(std::move(waiter)); }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace kiv::broker

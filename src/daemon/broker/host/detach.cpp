#include "daemon/broker/host/detach.hpp"

#include <algorithm>
#include <filesystem>

#include "daemon/broker/host/writers.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::broker::host {

namespace {

const char* word(bool b) { return b ? "true" : "false"; }

// The perch of the session's endpoint, after waking the attach observer;
// none for a session without an endpoint (or with an id no perch can have)
// and for one that has ended, whose attach fields the end's bookkeeping
// clears: a party leaving after that must not write them back.
std::optional<std::filesystem::path> endpoint_record(const OutputState& st) {
  if (!st.endpoint || st.ended) return std::nullopt;
  if (st.wake_observer) st.wake_observer();
  auto dir = perch::perch_dir(*st.endpoint);
  if (!dir) return std::nullopt;
  return *dir;
}

// Removes every viewer on `conn`; returns how many left.
std::size_t remove_viewers_of(OutputState& st, const conn::BrokerConn& conn) {
  return std::erase_if(st.viewers, [&](const auto& entry) { return entry.second.conn.get() == &conn; });
}

}  // namespace

std::expected<bool, HostError> handle_unsubscribe(const frame::Json& payload, conn::BrokerConn& conn,
                                                  const FindSession& find) {
  auto req = catalogue::read<catalogue::UnsubscribeReq>(payload);
  if (!req) return std::unexpected(HostError{"bad unsubscribe payload: " + req.error()});
  auto found = find(req->session_id);
  if (!found.session) {
    emit::emit_line("DBG unsubscribe: no session " + std::to_string(req->session_id));
    return false;
  }
  auto st = found.session->output->lock();
  unsubscribe_conn(*st, conn, req->gen);
  return true;
}

void unsubscribe_conn(OutputState& st, conn::BrokerConn& conn, std::optional<std::uint64_t> gen) {
  if (!gen || !st.controller || *gen == st.controller->gen) return session_detach(st, conn);
  // Another generation than the controller's: its controller stays.
  if (remove_viewers_of(st, conn) > 0) publish_viewer_count(st);
}

void session_detach(OutputState& st, conn::BrokerConn& conn) {
  const bool was_controller = st.controller && st.controller->conn.get() == &conn;
  if (was_controller) drop_controller(st);
  const std::size_t dropped = remove_viewers_of(st, conn);
  if (was_controller || dropped > 0) {
    conn::lifecycle(conn, "session-detach",
                    "session=" + std::to_string(st.session_id) + " was_controller=" + word(was_controller) +
                        " viewers_dropped=" + std::to_string(dropped));
  }
  if (dropped > 0) publish_viewer_count(st);
}

void detach_connection(SessionOutput& output, conn::BrokerConn& conn) {
  auto st = output.lock();
  session_detach(*st, conn);
}

void drop_controller(OutputState& st) {
  if (!st.controller) return;
  st.controller.reset();
  publish_controller(st);
}

bool controller_stalled(const OutputState& st, Clock::time_point now, std::chrono::milliseconds deadline) {
  if (!st.controller) return false;
  auto started = st.controller->write_started->get();
  return started && now - *started >= deadline;
}

bool evict_stalled_controller(OutputState& st, Clock::time_point now, bool slot_only) {
  const auto deadline = conn::write_bound();
  if (!controller_stalled(st, now, deadline)) return false;
  emit::emit_line("BRAIN_SUBSCRIBER_STALL_EVICT:" + std::to_string(st.session_id) +
                  " conn=" + std::to_string(st.controller->conn->id()) + " " + conn::clock_stamp() +
                  " — controller writer blocked > " + std::to_string(deadline.count()) +
                  "ms on a suspended/black-holed brain conn; detached, driven_by released "
                  "[REQ-HAZARD-BROKER-VIEWER-BRAIN-DECOUPLE]");
  count_stall_evict();
  if (slot_only) {
    st.controller.reset();
  } else {
    drop_controller(st);
  }
  return true;
}

bool reap_controller(OutputState& st, Clock::time_point now) {
  if (st.controller && st.controller->writer.done()) {
    st.controller.reset();
    return true;
  }
  return evict_stalled_controller(st, now, true);
}

void publish_controller(const OutputState& st) {
  auto dir = endpoint_record(st);
  if (!dir) return;
  const std::optional<std::string> by = st.controller ? st.controller->by : std::nullopt;
  const bool controlled = st.controller.has_value();
  (void)info::modify_info_locked(*dir, [&](info::InfoJson& record) {
    record.driven_by = by;
    record.controlled = controlled;
  });
}

void publish_viewer_count(const OutputState& st) {
  auto dir = endpoint_record(st);
  if (!dir) return;
  (void)info::set_viewer_count(*dir, static_cast<std::uint32_t>(st.viewers.size()));
}

AttachmentSummary attachment_summary(const OutputState& st) {
  AttachmentSummary s;
  for (const auto& [vid, viewer] : st.viewers) {
    if (viewer.by) s.viewer_bys.push_back(*viewer.by);
  }
  std::sort(s.viewer_bys.begin(), s.viewer_bys.end());
  s.controlled = st.controller.has_value();
  if (st.controller) s.controller_by = st.controller->by;
  s.viewer_count = static_cast<std::uint32_t>(st.viewers.size());
  return s;
}

AttachValues session_attach_values(SessionOutput& output) {
  auto st = output.lock();
  reap_controller(*st, Clock::now());
  return {st->resume_seq->load(), st->controller ? st->controller->by : std::nullopt, st->controller.has_value(),
          static_cast<std::uint32_t>(st->viewers.size())};
}

}  // namespace kiv::broker::host

#include "daemon/broker/host/input.hpp"

#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/encoding.hpp"
#include "base/thread.hpp"
#include "daemon/broker/host/output.hpp"
#include "daemon/broker/settings.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::broker::host {

namespace {

// Typed input goes into the hold while a translation program types, else
// straight to the queue.
void offer_input(const SessionView& session, std::string bytes) {
  if (session.translator && session.translator->typing_hold().hold_if_typing(bytes)) return;
  enqueue_input(*session.input, std::move(bytes));
}

}  // namespace

std::size_t parse_input_queue_depth(std::optional<std::string_view> value) {
  const auto depth = parse_setting(value);
  if (!depth || *depth == 0 || *depth > std::numeric_limits<std::size_t>::max()) return kDefaultInputQueueDepth;
  return static_cast<std::size_t>(*depth);
}

std::size_t input_queue_depth() { return parse_input_queue_depth(setting_text("KIV_INPUT_QUEUE_DEPTH")); }

InputQueue make_session_input(std::string endpoint, std::size_t depth) {
  auto [sink, chunks] = bounded_queue<std::string>(depth);
  return {std::make_shared<SessionInput>(std::move(sink), std::move(endpoint)), std::move(chunks)};
}

bool enqueue_input(SessionInput& input, std::string bytes) {
  switch (input.sink.offer(bytes)) {
    case Offer::Taken:
      if (input.backpressure.exchange(false, std::memory_order_acq_rel)) mark_input_backpressure(input, false);
      return true;
    case Offer::Full:
      if (!input.backpressure.exchange(true, std::memory_order_acq_rel)) mark_input_backpressure(input, true);
      return false;
    case Offer::Closed:
      return false;
  }
  return false;
}

void mark_input_backpressure(const SessionInput& input, bool backed_up) {
  if (input.endpoint.empty()) return;
  auto dir = perch::perch_dir(input.endpoint);
  if (!dir) return;
  (void)info::set_input_backpressure(*dir, backed_up);
}

void TypingHold::begin_hold() {
  std::lock_guard lk(mu_);
  holding_ = true;
  held_.clear();
}

bool TypingHold::hold_if_typing(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (!holding_) return false;
  held_.append(bytes);
  return true;
}

std::optional<std::string> TypingHold::take_held() {
  std::lock_guard lk(mu_);
  if (held_.empty()) {
    holding_ = false;
    return std::nullopt;
  }
  return std::exchange(held_, std::string());
}

void drain_typing_hold(TypingHold& hold, SessionInput& input) {
  // Holding ends under the lock that finds the hold empty, so bytes offered
  // meanwhile are either drained here or go straight to the queue after.
  while (auto bytes = hold.take_held()) enqueue_input(input, std::move(*bytes));
}

void input_writer_loop(QueueReceiver<std::string> chunks, PtySink& pty) {
  while (auto chunk = chunks.recv()) (void)pty.write(*chunk);  // a failed chunk is lost; the next one goes on
}

void start_input_writer(QueueReceiver<std::string> chunks, std::shared_ptr<PtySink> pty) {
  try {
    spawn("input-writer", [chunks = std::move(chunks), pty = std::move(pty)]() mutable {
      input_writer_loop(std::move(chunks), *pty);
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

std::expected<void, HostError> handle_input(const frame::Json& payload, conn::BrokerConn& conn,
                                            const FindSession& find, effect::EffectLedger& effects) {
  auto req = catalogue::read<catalogue::InputReq>(payload);
  if (!req) return std::unexpected(HostError{"bad input payload: " + req.error()});
  auto data = enc::b64_decode(req->data_b64);
  if (!data) return std::unexpected(HostError{"bad input base64: " + data.error().text()});
  auto found = find(req->session_id);
  if (!found.session) return std::unexpected(HostError{"no such session " + std::to_string(req->session_id)});
  const SessionView& session = *found.session;

  const effect::Minter minter = req->minter.value_or(effect::Minter::Legacy);
  if (req->minter == effect::Minter::Rc && !holds_controller_slot(*session.output->lock(), conn)) {
    return std::unexpected(HostError{"input is controller-exclusive: this rc lease was displaced on session " +
                                     std::to_string(req->session_id) + " (a newer controller holds the slot)"});
  }
  if (session.translator) session.translator->note_user_input();

  std::string bytes(enc::as_text(*data));
  if (!req->op_id) {
    offer_input(session, std::move(bytes));
    return {};
  }
  const effect::EffectKey key{req->session_id, *req->op_id, minter};
  auto applied = effects.apply(key, effect::EffectKind::Pty, [&]() -> std::expected<void, effect::Error> {
    offer_input(session, std::move(bytes));
    return {};
  });
  if (!applied) return std::unexpected(HostError{"input enqueue failed: " + applied.error().text()});
  if (req->ack) (void)conn::send_bounded(conn, catalogue::applied_event(req->session_id, *req->op_id, *applied));
  return {};
}

}  // namespace kiv::broker::host

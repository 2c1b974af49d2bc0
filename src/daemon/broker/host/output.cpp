#include "daemon/broker/host/output.hpp"

#include <vector>

#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/host/resize.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "store/mechanics/obstap.hpp"

namespace kiv::broker::host {

OutputState::OutputState(std::uint64_t id, std::optional<std::string> ep, std::uint16_t r, std::uint16_t c,
                         std::uint64_t capacity)
    : screen(r, c),
      endpoint(ep && !ep->empty() ? std::move(ep) : std::nullopt),
      session_id(id),
      ring_capacity(capacity),
      rows(r),
      cols(c) {}

void on_pty_output(SessionOutput& output, std::string_view bytes) {
  obstap::tap_bytes(output.session_id(), "raw", bytes);
  const AppendResult appended = append_output(*output.lock(), bytes, Clock::now());
  if (appended.stalled) wake_stalled(*output.lock(), appended.epoch);
}

AppendResult append_output(OutputState& st, std::string_view bytes, Clock::time_point now) {
  const std::uint64_t seq = st.next_seq++;
  st.ring.push_back(OutputChunk{seq, std::string(bytes)});
  while (st.ring.size() > st.ring_capacity) st.ring.pop_front();

  if (st.resize) {
    note_held_seq(*st.resize, seq);
    hold_output(*st.resize, bytes);
    return {};
  }

  const codec::EncodedFrame frame = output_frame(st.session_id, seq, bytes, false);
  obstap::tap_bytes(st.session_id, "frame", bytes);
  fan_out_viewers(st, frame);

  AppendResult result{false, st.attach_epoch->load()};
  if (st.controller) {
    ControllerItem item{ControllerItem::Kind::Live, seq, frame};
    switch (st.controller->sink.offer(item)) {
      case Offer::Taken:
        st.controller->last_enqueued = now;
        break;
      case Offer::Closed:  // its writer has ended
        result.stalled = true;
        break;
      case Offer::Full:  // the frame is lost to it; dropped only once it took nothing for the limit
        result.stalled = now - st.controller->last_enqueued >= kControllerStallLimit;
        break;
    }
  }
  st.screen.feed(bytes);
  return result;
}

void fan_out_viewers(OutputState& st, const codec::EncodedFrame& frame) {
  if (st.viewers.empty()) return;
  std::vector<std::uint64_t> refused;
  for (auto& [vid, viewer] : st.viewers) {
    if (viewer.sink.offer(codec::EncodedFrame(frame)) != Offer::Taken) refused.push_back(vid);
  }
  if (refused.empty()) return;
  for (std::uint64_t vid : refused) {
    auto it = st.viewers.find(vid);
    if (it == st.viewers.end()) continue;
    // Its writer, seeing the flag once the queue closes, tells the client.
    it->second.evicted->store(true);
    st.viewers.erase(it);
  }
  publish_viewer_count(st);
}

codec::EncodedFrame output_frame(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes, bool sync) {
  // The record writer writes the envelope with an empty data_b64, and the
  // base64 goes between its quotes. Base64 needs no escaping in JSON, so this
  // is the writer's text for the whole envelope; the writer itself would copy
  // the base64 into a JSON value and then escape it a character at a time.
  static constexpr std::string_view kSlot = R"("data_b64":"")";
  const std::string shell =
      frame::envelope_to_json(catalogue::envelope(catalogue::kind::output, catalogue::OutputEvent{session_id, seq, {}, sync}));
  const std::size_t slot = shell.find(kSlot);
  if (slot == std::string::npos) {  // a record of another shape: the writer's own way
    return codec::EncodedFrame(sync ? catalogue::output_sync_event(session_id, seq, bytes)
                                    : catalogue::output_event(session_id, seq, bytes));
  }
  const std::size_t quote = slot + kSlot.size() - 1;
  const std::string data = catalogue::b64_encode(bytes);
  std::string body;
  body.reserve(codec::EncodedFrame::kLengthBytes + shell.size() + data.size());
  body.append(shell, 0, quote).append(data).append(shell, quote);
  return codec::EncodedFrame::of_body(std::move(body));
}

void wake_stalled(OutputState& st, std::uint64_t epoch) {
  if (st.attach_epoch->load() == epoch) drop_controller(st);
}

std::pair<std::uint16_t, std::uint16_t> cursor_position(SessionOutput& output) {
  return output.lock()->screen.cursor_position();
}

}  // namespace kiv::broker::host

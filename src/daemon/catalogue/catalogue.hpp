// The broker-socket message catalogue: every request, reply and event that a
// client and the broker exchange, its kind word, and the builders with which
// the broker wraps its events into envelopes.
//
// The records themselves live in session.hpp (sessions, control, images and
// the "error" reply), net.hpp (dialling, streams, presence) and ceremony.hpp
// (pairing and seal ceremonies); common.hpp holds the reading and writing
// rules they share. Kind words are kebab-case, except "viewer_evicted".
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/frame.hpp"
#include "daemon/catalogue/ceremony.hpp"
#include "daemon/catalogue/common.hpp"
#include "daemon/catalogue/net.hpp"
#include "daemon/catalogue/session.hpp"

namespace kiv::catalogue {

// Every kind word of the broker socket. Never changes: clients and brokers of
// different builds must agree on it.
namespace kind {
// Session-host requests and their answers.
inline constexpr std::string_view spawn = "spawn";
inline constexpr std::string_view spawn_fresh = "spawn-fresh";
inline constexpr std::string_view spawned = "spawned";
inline constexpr std::string_view spawn_conflict = "spawn-conflict";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view applied = "applied";  // AppliedEvent, or null for "adapter-apply"
inline constexpr std::string_view kill = "kill";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view session_teardown = "session-teardown";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view subscribed = "subscribed";
inline constexpr std::string_view unsubscribe = "unsubscribe";
inline constexpr std::string_view bring_up = "bring-up";
inline constexpr std::string_view brought_up = "brought-up";
inline constexpr std::string_view endpoint_input = "endpoint-input";
inline constexpr std::string_view endpoint_injected = "endpoint-injected";
inline constexpr std::string_view adapter_apply = "adapter-apply";
inline constexpr std::string_view sessions = "sessions";
inline constexpr std::string_view sessions_reply = "sessions-reply";
inline constexpr std::string_view brain_restart = "brain-restart";
inline constexpr std::string_view brain_restarted = "brain-restarted";
inline constexpr std::string_view stall_evicts = "stall-evicts";
inline constexpr std::string_view stall_evicts_reply = "stall-evicts-reply";
inline constexpr std::string_view error = "error";
// Session events.
inline constexpr std::string_view output = "output";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view displaced = "displaced";
inline constexpr std::string_view viewer_evicted = "viewer_evicted";
// Images.
inline constexpr std::string_view broker_image = "broker-image";
inline constexpr std::string_view broker_image_reply = "broker-image-reply";
inline constexpr std::string_view coordinator_image = "coordinator-image";
inline constexpr std::string_view coordinator_image_reply = "coordinator-image-reply";
inline constexpr std::string_view coordinator_image_announce = "coordinator-image-announce";
inline constexpr std::string_view coordinator_image_announce_reply = "coordinator-image-announce-reply";
// Network.
inline constexpr std::string_view net_status = "net-status";
inline constexpr std::string_view net_status_reply = "net-status-reply";
inline constexpr std::string_view net_dial = "net-dial";
inline constexpr std::string_view net_dial_loopback = "net-dial-loopback";
inline constexpr std::string_view net_dialed = "net-dialed";
inline constexpr std::string_view net_dial_submit = "net-dial-submit";
inline constexpr std::string_view net_dial_submitted = "net-dial-submitted";
inline constexpr std::string_view net_stream_open = "net-stream-open";
inline constexpr std::string_view net_stream_opened = "net-stream-opened";
inline constexpr std::string_view net_stream_send = "net-stream-send";
inline constexpr std::string_view net_sent = "net-sent";
inline constexpr std::string_view net_stream_subscribe = "net-stream-subscribe";
inline constexpr std::string_view net_stream_data = "net-stream-data";
inline constexpr std::string_view net_stream_eof = "net-stream-eof";
inline constexpr std::string_view net_stream_unsubscribe = "net-stream-unsubscribe";
inline constexpr std::string_view net_stream_unsubscribed = "net-stream-unsubscribed";
inline constexpr std::string_view net_stream_retire = "net-stream-retire";
inline constexpr std::string_view net_stream_retired = "net-stream-retired";
inline constexpr std::string_view net_stream_opener = "net-stream-opener";
inline constexpr std::string_view net_stream_opener_reply = "net-stream-opener-reply";
inline constexpr std::string_view net_streams = "net-streams";
inline constexpr std::string_view net_streams_reply = "net-streams-reply";
inline constexpr std::string_view net_presence_subscribe = "net-presence-subscribe";
inline constexpr std::string_view net_presence_event = "net-presence-event";
// Pairing and seal ceremonies.
inline constexpr std::string_view pair_meet = "pair-meet";
inline constexpr std::string_view met_member = "met-member";
inline constexpr std::string_view pair_code_submit = "pair-code-submit";
inline constexpr std::string_view pair_join = "pair-join";
inline constexpr std::string_view pair_joined = "pair-joined";
inline constexpr std::string_view seal_ceremony = "seal-ceremony";
inline constexpr std::string_view seal_enroll = "seal-enroll";
inline constexpr std::string_view seal_ceremony_reply = "seal-ceremony-reply";
inline constexpr std::string_view seal_ceremony_open = "seal-ceremony-open";
inline constexpr std::string_view seal_ceremony_code = "seal-ceremony-code";
inline constexpr std::string_view seal_ceremony_result = "seal-ceremony-result";
}  // namespace kind

// The broker's event builders: each fills its record and wraps it in an
// envelope of its kind. Bytes are base64-encoded into `data_b64`.
frame::Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
frame::Envelope output_sync_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
frame::Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
frame::Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
frame::Envelope viewer_evicted_event(std::uint64_t session_id);
frame::Envelope displaced_event(std::uint64_t session_id, std::string_view by);
frame::Envelope subscribed_event(std::uint64_t session_id, SubscribeOutcome outcome, std::optional<std::string> note);
frame::Envelope endpoint_injected_event(std::string_view endpoint, bool delivered, bool spool_deferred);
frame::Envelope net_dialed_event(const NetDialed& dialed);
frame::Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);
frame::Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq);
frame::Envelope net_presence_event(const NetPresenceEvent& event);

}  // namespace kiv::catalogue

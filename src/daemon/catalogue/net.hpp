// Network records of the broker socket: dialling, the network status, peer
// streams (open, send, subscribe, data, end, unsubscribe, opener, retire,
// list) and the presence feed.
//
// Every integer is u64. `addr` and `remote_addr` carry the network host's
// address value as opaque JSON (any value, null included), never looked into
// here. The requests that change the network may carry an op identity
// (`op_id` with `minter`); a sender writes both or neither. Rules shared by
// all records: msg/common.hpp. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/effect.hpp"
#include "daemon/catalogue/common.hpp"

namespace kiv::catalogue {

// "net-dial" and "net-dial-submit".
struct NetDialReq {
  Json addr;
  std::optional<std::uint64_t> op_id;
  std::optional<effect::Minter> minter;
};

// "net-dialed": the answer to "net-dial" and "net-dial-loopback".
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;
};

// "net-status-reply".
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  Json addr;
  std::uint64_t conn_count = 0;
  std::uint64_t streams_held = 0;
  std::uint64_t stream_seats = 0;
};

// "net-stream-open".
struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  std::optional<effect::Minter> minter;
  StreamLifetime lifetime = kDefaultLifetime;
};

// "net-stream-opened".
struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
};

// "net-stream-send": bytes for a stream, and optionally its end.
struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<effect::Minter> minter;
  bool finish = false;
};

// "net-sent": the answer to a "net-stream-send" that carried an op id.
struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

// "net-stream-subscribe".
struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
};

// "net-stream-data": one chunk of a stream.
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};

// "net-stream-eof": the peer finished the stream.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
};

// "net-stream-unsubscribe".
struct NetStreamUnsubscribeReq {
  std::uint64_t stream_id = 0;
};

// "net-stream-unsubscribed".
struct NetStreamUnsubscribed {
  std::uint64_t stream_id = 0;
  bool removed = false;
};

// "net-stream-opener".
struct NetStreamOpenerReq {
  std::uint64_t stream_id = 0;
};

// "net-stream-opener-reply": the stream's first line, none while incomplete.
struct NetStreamOpenerReply {
  std::uint64_t stream_id = 0;
  std::optional<std::string> opener_b64;
};

// "net-stream-retire".
struct NetStreamRetireReq {
  std::uint64_t stream_id = 0;
  bool terminal = false;
};

// "net-stream-retired".
struct NetStreamRetired {
  std::uint64_t stream_id = 0;
  bool removed = false;
};

// One held stream in "net-streams-reply".
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  std::uint64_t floor_seq = 0;
  StreamLifetime lifetime = kDefaultLifetime;
};

// "net-streams-reply".
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
};

// "net-presence-subscribe".
struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
};

// "net-presence-event": "connected", "dial-failed" or "disconnected" (any
// string reads).
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::string> reason;
  Json remote_addr;
};

}  // namespace kiv::catalogue

namespace kiv::rec {

template <>
struct Record<catalogue::NetDialReq> {
  using T = catalogue::NetDialReq;
  static constexpr std::string_view name = "NetDialReq";
  static constexpr auto fields =
      std::tuple{field("addr", &T::addr), field("op_id", &T::op_id), field("minter", &T::minter)};
};

template <>
struct Record<catalogue::NetDialed> {
  using T = catalogue::NetDialed;
  static constexpr std::string_view name = "NetDialed";
  static constexpr auto fields = std::tuple{
      field("conn_id", &T::conn_id), field("remote_id_hex", &T::remote_id_hex), field("op_id", &T::op_id),
      field("applied_now", &T::applied_now).or_default(), field("remote_addr", &T::remote_addr).or_default()};
};

template <>
struct Record<catalogue::NetStatusReply> {
  using T = catalogue::NetStatusReply;
  static constexpr std::string_view name = "NetStatusReply";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled),
                                            field("node_id_hex", &T::node_id_hex),
                                            field("addr", &T::addr).or_default(),
                                            field("conn_count", &T::conn_count).or_default(),
                                            field("streams_held", &T::streams_held).or_default(),
                                            field("stream_seats", &T::stream_seats).or_default()};
};

template <>
struct Record<catalogue::NetStreamOpenReq> {
  using T = catalogue::NetStreamOpenReq;
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto fields =
      std::tuple{field("conn_id", &T::conn_id), field("op_id", &T::op_id), field("minter", &T::minter),
                 field("lifetime", &T::lifetime).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::NetStreamOpened> {
  using T = catalogue::NetStreamOpened;
  static constexpr std::string_view name = "NetStreamOpened";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("conn_id", &T::conn_id), field("op_id", &T::op_id),
                 field("applied_now", &T::applied_now).or_default()};
};

template <>
struct Record<catalogue::NetStreamSendReq> {
  using T = catalogue::NetStreamSendReq;
  static constexpr std::string_view name = "NetStreamSendReq";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("data_b64", &T::data_b64), field("op_id", &T::op_id),
                 field("minter", &T::minter), field("finish", &T::finish).or_default()};
};

template <>
struct Record<catalogue::NetSent> {
  using T = catalogue::NetSent;
  static constexpr std::string_view name = "NetSent";
  static constexpr auto fields = std::tuple{field("stream_id", &T::stream_id), field("op_id", &T::op_id),
                                            field("applied_now", &T::applied_now).or_default()};
};

template <>
struct Record<catalogue::NetStreamSubscribeReq> {
  using T = catalogue::NetStreamSubscribeReq;
  static constexpr std::string_view name = "NetStreamSubscribeReq";
  static constexpr auto fields = std::tuple{field("stream_id", &T::stream_id), field("from_seq", &T::from_seq)};
};

template <>
struct Record<catalogue::NetStreamData> {
  using T = catalogue::NetStreamData;
  static constexpr std::string_view name = "NetStreamData";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("seq", &T::seq), field("data_b64", &T::data_b64)};
};

template <>
struct Record<catalogue::NetStreamEof> {
  using T = catalogue::NetStreamEof;
  static constexpr std::string_view name = "NetStreamEof";
  static constexpr auto fields = std::tuple{field("stream_id", &T::stream_id), field("next_seq", &T::next_seq)};
};

template <>
struct Record<catalogue::NetStreamUnsubscribeReq> {
  using T = catalogue::NetStreamUnsubscribeReq;
  static constexpr std::string_view name = "NetStreamUnsubscribeReq";
  static constexpr auto fields = std::tuple{field("stream_id", &T::stream_id)};
};

template <>
struct Record<catalogue::NetStreamUnsubscribed> {
  using T = catalogue::NetStreamUnsubscribed;
  static constexpr std::string_view name = "NetStreamUnsubscribed";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("removed", &T::removed).or_default()};
};

template <>
struct Record<catalogue::NetStreamOpenerReq> {
  using T = catalogue::NetStreamOpenerReq;
  static constexpr std::string_view name = "NetStreamOpenerReq";
  static constexpr auto fields = std::tuple{field("stream_id", &T::stream_id)};
};

template <>
struct Record<catalogue::NetStreamOpenerReply> {
  using T = catalogue::NetStreamOpenerReply;
  static constexpr std::string_view name = "NetStreamOpenerReply";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("opener_b64", &T::opener_b64).null_when_none()};
};

template <>
struct Record<catalogue::NetStreamRetireReq> {
  using T = catalogue::NetStreamRetireReq;
  static constexpr std::string_view name = "NetStreamRetireReq";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("terminal", &T::terminal).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::NetStreamRetired> {
  using T = catalogue::NetStreamRetired;
  static constexpr std::string_view name = "NetStreamRetired";
  static constexpr auto fields =
      std::tuple{field("stream_id", &T::stream_id), field("removed", &T::removed).or_default()};
};

template <>
struct Record<catalogue::NetStreamInfo> {
  using T = catalogue::NetStreamInfo;
  static constexpr std::string_view name = "NetStreamInfo";
  static constexpr auto fields = std::tuple{field("stream_id", &T::stream_id),
                                            field("conn_id", &T::conn_id),
                                            field("remote_id_hex", &T::remote_id_hex),
                                            field("next_seq", &T::next_seq),
                                            field("finished", &T::finished).or_default(),
                                            field("initiated_locally", &T::initiated_locally).or_default(),
                                            field("floor_seq", &T::floor_seq).or_default(),
                                            field("lifetime", &T::lifetime).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::NetStreamsReply> {
  using T = catalogue::NetStreamsReply;
  static constexpr std::string_view name = "NetStreamsReply";
  static constexpr auto fields = std::tuple{field("streams", &T::streams).or_default()};
};

template <>
struct Record<catalogue::NetPresenceSubscribeReq> {
  using T = catalogue::NetPresenceSubscribeReq;
  static constexpr std::string_view name = "NetPresenceSubscribeReq";
  static constexpr auto fields = std::tuple{field("from_seq", &T::from_seq)};
};

template <>
struct Record<catalogue::NetPresenceEvent> {
  using T = catalogue::NetPresenceEvent;
  static constexpr std::string_view name = "NetPresenceEvent";
  static constexpr auto fields =
      std::tuple{field("seq", &T::seq),         field("kind", &T::kind),
                 field("conn_id", &T::conn_id), field("remote_id_hex", &T::remote_id_hex),
                 field("reason", &T::reason),   field("remote_addr", &T::remote_addr).or_default().skip_if_default()};
};

}  // namespace kiv::rec

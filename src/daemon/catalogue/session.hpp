// Session-host, control and image records of the broker socket.
//
// Requests that clients send about hosted sessions (spawn, input, resize,
// kill, teardown, subscribe and unsubscribe, engine-room bring-up, endpoint
// input, adapter apply) with their replies, the events the broker pushes to
// subscribers (output, size, exit, displaced, viewer_evicted), the brain's and
// broker's image reports, the sessions list, the stall-eviction count, the
// brain restart, and the failure reply "error" shared by every request kind.
// Rules shared by all records: msg/common.hpp. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/effect.hpp"
#include "daemon/catalogue/common.hpp"

namespace kiv::catalogue {

// "spawn" and "spawn-fresh": start a program in a pseudo-console for an endpoint.
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // written in ascending byte order of the names
  std::optional<std::vector<std::string>> translation_binary;
  std::string adapter;
  std::optional<std::string> install_dir;
};

// "spawned": the session serving a spawn (new, or the endpoint's live one).
struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
};

// "spawn-conflict": "spawn-fresh" for an endpoint that already has a live session.
struct SpawnConflict {
  std::string endpoint;
  std::uint64_t session_id = 0;
};

// "input": bytes for a session's input, optionally with an op identity.
struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<effect::Minter> minter;
  bool ack = true;
};

// "applied": the acknowledgement of an "input" that carried an op id.
struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

// "kill".
struct KillReq {
  std::uint64_t session_id = 0;
};

// "resize".
struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// "session-teardown": by session id, by endpoint, or both.
struct TeardownReq {
  std::optional<std::uint64_t> session_id;
  std::optional<std::string> endpoint;
};

// "subscribe": attach this connection to a session.
struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
  std::uint64_t gen = 0;
  std::optional<std::string> code;
  bool seal_ceremony = false;
};

// The outcome of a subscription, tagged by "role" in the reply object.
namespace outcome {
struct Controller {
  friend bool operator==(const Controller&, const Controller&) = default;
};
struct Viewer {
  friend bool operator==(const Viewer&, const Viewer&) = default;
};
struct BusyControlled {
  std::string by;  // the holder's label, or why no viewer place was given
  friend bool operator==(const BusyControlled&, const BusyControlled&) = default;
};
struct TookControl {
  friend bool operator==(const TookControl&, const TookControl&) = default;
};
}  // namespace outcome
// In this order: the positions 0 to 3 read as the variant too.
using SubscribeOutcome =
    std::variant<outcome::Controller, outcome::Viewer, outcome::BusyControlled, outcome::TookControl>;

// "subscribed": object form only; its outcome's keys stand beside its own,
// "session_id", then "role" (and "by" for busy_controlled), then "note".
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  std::optional<std::string> note;
};

// "unsubscribe".
struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  std::optional<std::uint64_t> gen;
};

// "bring-up": bring the engine room's session up.
struct BringUpReq {
  std::string endpoint;
  std::optional<std::string> code;
};

// "brought-up": outcome "admitted", "already-live" or "refused".
struct BroughtUpReply {
  std::string outcome;
  std::string detail;
  std::uint64_t session_id = 0;
  std::optional<std::string> admit;  // the one-use admission ticket with "admitted"
};

// "endpoint-input": text for an endpoint's hosted session.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool native = false;
};

// "endpoint-injected".
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool spool_deferred = false;
};

// "adapter-apply": answered by "applied" with a null payload, or "error".
struct AdapterApplyReq {
  std::string adapter;
  std::string staging_dir;
  std::string install_dir;
};

// One hosted session in "sessions-reply".
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  std::optional<std::uint32_t> pid;
  std::string adapter;
  std::uint64_t spawned_ms_ago = 0;
};

// "sessions-reply": the answer to "sessions".
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  std::vector<std::string> bringing_up;
};

// "brain-restarted".
struct BrainRestarted {
  bool honored = false;
};

// "error": the failure of any request.
struct ErrorEvent {
  std::string message;
};

// "output": a chunk of a session's output, or a repaint when `sync` is set.
struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool sync = false;
};

// "size".
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// "exit".
struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;
};

// "displaced": another party took control from this controller.
struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
};

// "viewer_evicted" (with an underscore): this viewer was dropped.
struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
};

// "stall-evicts-reply".
struct StallEvictsReply {
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;
};

// "broker-image-reply".
struct BrokerImageReply {
  std::string version;
};

// "coordinator-image-reply": none until the running brain's announcement is recorded.
struct CoordinatorImageReply {
  std::optional<std::string> version;
};

// "coordinator-image-announce": the brain's build version and generation.
struct CoordinatorImageAnnounce {
  std::string version;
  std::uint64_t generation = 0;
};

// "coordinator-image-announce-reply".
struct CoordinatorImageAnnounceReply {
  bool accepted = false;
};

// The hand-written reader and writer of SubscribedReply.
template <>
std::expected<SubscribedReply, std::string> read<SubscribedReply>(const Json& payload);
template <>
Json write<SubscribedReply>(const SubscribedReply& reply);

}  // namespace kiv::catalogue

namespace kiv::rec {

template <>
struct Record<catalogue::SpawnReq> {
  using T = catalogue::SpawnReq;
  static constexpr std::string_view name = "SpawnReq";
  static constexpr auto fields = std::tuple{field("program", &T::program),
                                            field("args", &T::args).or_default(),
                                            field("rows", &T::rows),
                                            field("cols", &T::cols),
                                            field("endpoint", &T::endpoint).or_default(),
                                            field("cwd", &T::cwd),
                                            field("env", &T::env).or_default().skip_if_default(),
                                            field("translation_binary", &T::translation_binary),
                                            field("adapter", &T::adapter).or_default().skip_if_default(),
                                            field("install_dir", &T::install_dir)};
};

template <>
struct Record<catalogue::Spawned> {
  using T = catalogue::Spawned;
  static constexpr std::string_view name = "Spawned";
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("pid", &T::pid).null_when_none()};
};

template <>
struct Record<catalogue::SpawnConflict> {
  using T = catalogue::SpawnConflict;
  static constexpr std::string_view name = "SpawnConflict";
  static constexpr auto fields =
      std::tuple{field("endpoint", &T::endpoint).or_default(), field("session_id", &T::session_id)};
};

template <>
struct Record<catalogue::InputReq> {
  using T = catalogue::InputReq;
  static constexpr std::string_view name = "InputReq";
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("data_b64", &T::data_b64), field("op_id", &T::op_id),
                 field("minter", &T::minter), field("ack", &T::ack).or_default()};
};

template <>
struct Record<catalogue::AppliedEvent> {
  using T = catalogue::AppliedEvent;
  static constexpr std::string_view name = "AppliedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("op_id", &T::op_id),
                                            field("applied_now", &T::applied_now).or_default()};
};

template <>
struct Record<catalogue::KillReq> {
  using T = catalogue::KillReq;
  static constexpr std::string_view name = "KillReq";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id)};
};

template <>
struct Record<catalogue::ResizeReq> {
  using T = catalogue::ResizeReq;
  static constexpr std::string_view name = "ResizeReq";
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("rows", &T::rows), field("cols", &T::cols)};
};

template <>
struct Record<catalogue::TeardownReq> {
  using T = catalogue::TeardownReq;
  static constexpr std::string_view name = "TeardownReq";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id).null_when_none(),
                                            field("endpoint", &T::endpoint).null_when_none()};
};

template <>
struct Record<catalogue::SubscribeReq> {
  using T = catalogue::SubscribeReq;
  static constexpr std::string_view name = "SubscribeReq";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id),
                                            field("from_seq", &T::from_seq),
                                            field("intent", &T::intent).or_default(),
                                            field("by", &T::by),
                                            field("gen", &T::gen).or_default(),
                                            field("code", &T::code),
                                            field("seal_ceremony", &T::seal_ceremony).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::UnsubscribeReq> {
  using T = catalogue::UnsubscribeReq;
  static constexpr std::string_view name = "UnsubscribeReq";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("gen", &T::gen)};
};

template <>
struct Record<catalogue::BringUpReq> {
  using T = catalogue::BringUpReq;
  static constexpr std::string_view name = "BringUpReq";
  static constexpr auto fields = std::tuple{field("endpoint", &T::endpoint), field("code", &T::code)};
};

template <>
struct Record<catalogue::BroughtUpReply> {
  using T = catalogue::BroughtUpReply;
  static constexpr std::string_view name = "BroughtUpReply";
  static constexpr auto fields =
      std::tuple{field("outcome", &T::outcome), field("detail", &T::detail).or_default(),
                 field("session_id", &T::session_id).or_default(), field("admit", &T::admit)};
};

template <>
struct Record<catalogue::EndpointInputReq> {
  using T = catalogue::EndpointInputReq;
  static constexpr std::string_view name = "EndpointInputReq";
  static constexpr auto fields = std::tuple{field("endpoint", &T::endpoint), field("data_b64", &T::data_b64),
                                            field("native", &T::native).or_default()};
};

template <>
struct Record<catalogue::EndpointInjected> {
  using T = catalogue::EndpointInjected;
  static constexpr std::string_view name = "EndpointInjected";
  static constexpr auto fields = std::tuple{field("endpoint", &T::endpoint), field("delivered", &T::delivered),
                                            field("spool_deferred", &T::spool_deferred).or_default()};
};

template <>
struct Record<catalogue::AdapterApplyReq> {
  using T = catalogue::AdapterApplyReq;
  static constexpr std::string_view name = "AdapterApplyReq";
  static constexpr auto fields = std::tuple{field("adapter", &T::adapter), field("staging_dir", &T::staging_dir),
                                            field("install_dir", &T::install_dir)};
};

template <>
struct Record<catalogue::SessionInfo> {
  using T = catalogue::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id),
                                            field("endpoint", &T::endpoint).or_default(),
                                            field("resume_seq", &T::resume_seq).or_default(),
                                            field("controller_by", &T::controller_by).null_when_none(),
                                            field("pid", &T::pid),
                                            field("adapter", &T::adapter).or_default().skip_if_default(),
                                            field("spawned_ms_ago", &T::spawned_ms_ago).or_default()};
};

template <>
struct Record<catalogue::SessionsReply> {
  using T = catalogue::SessionsReply;
  static constexpr std::string_view name = "SessionsReply";
  static constexpr auto fields = std::tuple{field("sessions", &T::sessions).or_default(),
                                            field("bringing_up", &T::bringing_up).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::BrainRestarted> {
  using T = catalogue::BrainRestarted;
  static constexpr std::string_view name = "BrainRestarted";
  static constexpr auto fields = std::tuple{field("honored", &T::honored).or_default()};
};

template <>
struct Record<catalogue::ErrorEvent> {
  using T = catalogue::ErrorEvent;
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

template <>
struct Record<catalogue::OutputEvent> {
  using T = catalogue::OutputEvent;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("seq", &T::seq), field("data_b64", &T::data_b64),
                 field("sync", &T::sync).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::SizeEvent> {
  using T = catalogue::SizeEvent;
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("rows", &T::rows), field("cols", &T::cols)};
};

template <>
struct Record<catalogue::ExitEvent> {
  using T = catalogue::ExitEvent;
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("code", &T::code).null_when_none()};
};

template <>
struct Record<catalogue::DisplacedEvent> {
  using T = catalogue::DisplacedEvent;
  static constexpr std::string_view name = "DisplacedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("by", &T::by)};
};

template <>
struct Record<catalogue::ViewerEvictedEvent> {
  using T = catalogue::ViewerEvictedEvent;
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id)};
};

template <>
struct Record<catalogue::StallEvictsReply> {
  using T = catalogue::StallEvictsReply;
  static constexpr std::string_view name = "StallEvictsReply";
  static constexpr auto fields =
      std::tuple{field("count", &T::count).or_default(), field("last_ms", &T::last_ms).or_default()};
};

template <>
struct Record<catalogue::BrokerImageReply> {
  using T = catalogue::BrokerImageReply;
  static constexpr std::string_view name = "BrokerImageReply";
  static constexpr auto fields = std::tuple{field("version", &T::version).or_default()};
};

template <>
struct Record<catalogue::CoordinatorImageReply> {
  using T = catalogue::CoordinatorImageReply;
  static constexpr std::string_view name = "CoordinatorImageReply";
  static constexpr auto fields = std::tuple{field("version", &T::version).null_when_none()};
};

template <>
struct Record<catalogue::CoordinatorImageAnnounce> {
  using T = catalogue::CoordinatorImageAnnounce;
  static constexpr std::string_view name = "CoordinatorImageAnnounce";
  static constexpr auto fields =
      std::tuple{field("version", &T::version).or_default(), field("generation", &T::generation).or_default()};
};

template <>
struct Record<catalogue::CoordinatorImageAnnounceReply> {
  using T = catalogue::CoordinatorImageAnnounceReply;
  static constexpr std::string_view name = "CoordinatorImageAnnounceReply";
  static constexpr auto fields = std::tuple{field("accepted", &T::accepted).or_default()};
};

}  // namespace kiv::rec

// Pairing and seal ceremony records of the broker socket.
//
// Pairing: "pair-meet" finds a member of a subnet ("met-member"), then
// "pair-code-submit" carries the typed code; "pair-join" does both in one
// request; every outcome comes back as "pair-joined". Seal ceremonies:
// "seal-ceremony" and "seal-enroll" ask for one, the broker opens it at the
// session's controller ("seal-ceremony-open"), the controller answers
// ("seal-ceremony-code") and hears each verdict ("seal-ceremony-result"), and
// the requester gets the final "seal-ceremony-reply". Every integer is u64.
// Rules shared by all records: msg/common.hpp. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/catalogue/common.hpp"

namespace kiv::catalogue {

// "pair-meet".
struct PairMeetReq {
  std::string subnet;
  bool verbose = false;
};

// "met-member": the meet's number and the member that answered.
struct MetMember {
  std::uint64_t session_id = 0;
  std::string member_hex;
};

// "pair-code-submit".
struct PairCodeSubmit {
  std::uint64_t session_id = 0;
  std::string code;
};

// "pair-join".
struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;
};

// "pair-joined": with `ok` false, `class` names the failure ("no-seed-holder",
// "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other").
struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> failure_class;  // the key "class"
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
};

// "seal-ceremony".
struct SealCeremonyReq {
  std::string endpoint;
  std::string subnet;
  std::string content_b64;
  std::optional<std::string> destination;
};

// "seal-enroll".
struct SealEnrollReq {
  std::string endpoint;
  std::string subnet;
  std::string pubkey_hex;
  std::string backend_kind;
};

// "seal-ceremony-reply": "admitted", "refused", "cancelled" or "throttled".
struct SealCeremonyReply {
  std::string outcome;
  std::string detail;
  std::optional<std::string> token;
};

// "seal-ceremony-open".
struct SealCeremonyOpenEvent {
  std::uint64_t session_id = 0;
  std::uint64_t ceremony_id = 0;
  std::string content_b64;
  std::string subnet;
  std::optional<std::string> destination;
  std::optional<std::string> payload_to_sign_b64;
  std::optional<std::string> fido2_node;
  bool offer_enroll = false;
};

// "seal-ceremony-code": neither `code` nor `signature_hex` cancels.
struct SealCeremonyCodeReq {
  std::uint64_t ceremony_id = 0;
  std::optional<std::string> code;
  std::optional<std::string> signature_hex;
  std::optional<std::string> enroll_pubkey_hex;
  std::optional<std::string> enroll_backend_kind;
};

// "seal-ceremony-result".
struct SealCeremonyResultEvent {
  std::uint64_t session_id = 0;
  std::uint64_t ceremony_id = 0;
  std::string outcome;
  std::string detail;
};

}  // namespace kiv::catalogue

namespace kiv::rec {

template <>
struct Record<catalogue::PairMeetReq> {
  using T = catalogue::PairMeetReq;
  static constexpr std::string_view name = "PairMeetReq";
  static constexpr auto fields = std::tuple{field("subnet", &T::subnet), field("verbose", &T::verbose).or_default()};
};

template <>
struct Record<catalogue::MetMember> {
  using T = catalogue::MetMember;
  static constexpr std::string_view name = "MetMember";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("member_hex", &T::member_hex)};
};

template <>
struct Record<catalogue::PairCodeSubmit> {
  using T = catalogue::PairCodeSubmit;
  static constexpr std::string_view name = "PairCodeSubmit";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("code", &T::code)};
};

template <>
struct Record<catalogue::PairJoinReq> {
  using T = catalogue::PairJoinReq;
  static constexpr std::string_view name = "PairJoinReq";
  static constexpr auto fields =
      std::tuple{field("subnet", &T::subnet), field("code", &T::code), field("responder_addr", &T::responder_addr)};
};

template <>
struct Record<catalogue::PairJoinReply> {
  using T = catalogue::PairJoinReply;
  static constexpr std::string_view name = "PairJoinReply";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("class", &T::failure_class),
                 field("retry_after_secs", &T::retry_after_secs), field("detail", &T::detail).or_default()};
};

template <>
struct Record<catalogue::SealCeremonyReq> {
  using T = catalogue::SealCeremonyReq;
  static constexpr std::string_view name = "SealCeremonyReq";
  static constexpr auto fields =
      std::tuple{field("endpoint", &T::endpoint), field("subnet", &T::subnet), field("content_b64", &T::content_b64),
                 field("destination", &T::destination)};
};

template <>
struct Record<catalogue::SealEnrollReq> {
  using T = catalogue::SealEnrollReq;
  static constexpr std::string_view name = "SealEnrollReq";
  static constexpr auto fields =
      std::tuple{field("endpoint", &T::endpoint), field("subnet", &T::subnet), field("pubkey_hex", &T::pubkey_hex),
                 field("backend_kind", &T::backend_kind)};
};

template <>
struct Record<catalogue::SealCeremonyReply> {
  using T = catalogue::SealCeremonyReply;
  static constexpr std::string_view name = "SealCeremonyReply";
  static constexpr auto fields =
      std::tuple{field("outcome", &T::outcome), field("detail", &T::detail).or_default(), field("token", &T::token)};
};

template <>
struct Record<catalogue::SealCeremonyOpenEvent> {
  using T = catalogue::SealCeremonyOpenEvent;
  static constexpr std::string_view name = "SealCeremonyOpenEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),   field("ceremony_id", &T::ceremony_id),
      field("content_b64", &T::content_b64), field("subnet", &T::subnet),
      field("destination", &T::destination), field("payload_to_sign_b64", &T::payload_to_sign_b64),
      field("fido2_node", &T::fido2_node),   field("offer_enroll", &T::offer_enroll).or_default().skip_if_default()};
};

template <>
struct Record<catalogue::SealCeremonyCodeReq> {
  using T = catalogue::SealCeremonyCodeReq;
  static constexpr std::string_view name = "SealCeremonyCodeReq";
  static constexpr auto fields = std::tuple{
      field("ceremony_id", &T::ceremony_id), field("code", &T::code), field("signature_hex", &T::signature_hex),
      field("enroll_pubkey_hex", &T::enroll_pubkey_hex), field("enroll_backend_kind", &T::enroll_backend_kind)};
};

template <>
struct Record<catalogue::SealCeremonyResultEvent> {
  using T = catalogue::SealCeremonyResultEvent;
  static constexpr std::string_view name = "SealCeremonyResultEvent";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("ceremony_id", &T::ceremony_id),
                                            field("outcome", &T::outcome), field("detail", &T::detail).or_default()};
};

}  // namespace kiv::rec

// What every broker-socket record shares: reading and writing a record from
// and into an Envelope payload, the base64 of `*_b64` fields, and the two
// plain enumerations that the records carry.
//
// Each record is a plain struct declared once with the record layer
// (base/record.hpp): its keys in write order, required, optional or defaulted
// presence, and what the writer leaves out or writes as null. Reading takes an
// object (unknown keys skipped, null only for optional fields, a repeated key
// counting with its last value as the frame reader folds it) or an array of
// the values in declared order; the first error is reported with the record
// layer's fixed texts and no position ("missing field `code`", "invalid
// value: integer `70000`, expected u16", ...). Writing cannot fail.
//
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/record.hpp"
#include "daemon/frame.hpp"

namespace kiv::catalogue {

using Json = nlohmann::ordered_json;
using Bytes = enc::Bytes;

// Reads record R from an envelope payload; the error is the reading error's
// text. Records with a hand-written reader specialise it.
template <class R>
std::expected<R, std::string> read(const Json& payload) {
  auto r = rec::read<R>(payload);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// Writes record R as a payload object, keys in declared order.
template <class R>
Json write(const R& record) {
  return rec::to_json(record);
}

// An envelope of `kind` carrying `record`.
template <class R>
frame::Envelope envelope(std::string_view kind, const R& record) {
  return frame::Envelope::make(std::string(kind), write(record));
}

// Canonical standard base64 with padding, as every `*_b64` field holds.
std::string b64_encode(const Bytes& bytes);
std::string b64_encode(std::string_view bytes);

// Whether a stream outlives the broker connection that opened it.
enum class StreamLifetime : std::uint8_t { Durable, ConnectionBound };
inline constexpr StreamLifetime kDefaultLifetime = StreamLifetime::Durable;
// True for the default ("durable"); writers leave such a lifetime out.
inline bool lifetime_is_default(StreamLifetime lifetime) { return lifetime == kDefaultLifetime; }

// What a subscriber asks of a session: watch, control, or take control.
enum class AttachIntent : std::uint8_t { Viewer, Control, Take };

}  // namespace kiv::catalogue

template <>
struct kiv::rec::Enum<kiv::catalogue::StreamLifetime> {
  using L = kiv::catalogue::StreamLifetime;
  static constexpr std::array words = {std::pair{L::Durable, std::string_view{"durable"}},
                                       std::pair{L::ConnectionBound, std::string_view{"connection-bound"}}};
};

template <>
struct kiv::rec::Enum<kiv::catalogue::AttachIntent> {
  using A = kiv::catalogue::AttachIntent;
  static constexpr std::array words = {std::pair{A::Viewer, std::string_view{"viewer"}},
                                       std::pair{A::Control, std::string_view{"control"}},
                                       std::pair{A::Take, std::string_view{"take"}}};
};

#include "daemon/catalogue/catalogue.hpp"

#include <array>

#include "base/json_reader.hpp"

namespace kiv::catalogue {

std::string b64_encode(const Bytes& bytes) { return enc::b64_encode(bytes); }
std::string b64_encode(std::string_view bytes) { return enc::b64_encode(bytes); }

namespace {

// The words of SubscribeOutcome, in variant order.
constexpr std::array<std::string_view, 4> kRoleWords = {"controller", "viewer", "busy_controlled", "took_control"};

// What SubscribedReply reads of its own keys; its outcome is read apart.
struct SubscribedOwn {
  std::uint64_t session_id = 0;
  std::optional<std::string> note;
};
struct BusyControlledFields {
  std::string by;
};

// serde's description of a value found where another was expected.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return json::describe(json::Number(v.get<std::uint64_t>()));
    case Json::value_t::number_integer: return json::describe(json::Number(v.get<std::int64_t>()));
    case Json::value_t::number_float: return json::describe(json::Number(v.get<double>()));
    case Json::value_t::string: return json::describe(std::string_view(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// The variant named by the tag's value: a word, or its position 0 to 3.
std::expected<std::size_t, std::string> role_index(const Json& tag) {
  if (tag.is_string()) {
    const auto& word = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kRoleWords.size(); ++i) {
      if (kRoleWords[i] == word) return i;
    }
    return std::unexpected(rec::detail::unknown_variant(word, kRoleWords));
  }
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    const auto n = tag.get<std::uint64_t>();
    if (n < kRoleWords.size()) return static_cast<std::size_t>(n);
    return std::unexpected(json::invalid_value(describe(tag), "variant index 0 <= i < 4"));
  }
  return std::unexpected(json::invalid_type(describe(tag), json::kExpectVariant));
}

}  // namespace

}  // namespace kiv::catalogue

template <>
struct kiv::rec::Record<kiv::catalogue::SubscribedOwn> {
  using T = kiv::catalogue::SubscribedOwn;
  static constexpr std::string_view name = "SubscribedReply";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("note", &T::note)};
  static constexpr Policy policy{.array_form = false};
};

template <>
struct kiv::rec::Record<kiv::catalogue::BusyControlledFields> {
  using T = kiv::catalogue::BusyControlledFields;
  static constexpr std::string_view name = "SubscribeOutcome::BusyControlled";
  static constexpr auto fields = std::tuple{field("by", &T::by)};
  static constexpr Policy policy{.array_form = false};
};

namespace kiv::catalogue {

template <>
std::expected<SubscribedReply, std::string> read<SubscribedReply>(const Json& payload) {
  auto own = read<SubscribedOwn>(payload);
  if (!own) return std::unexpected(std::move(own.error()));
  const auto tag = payload.find("role");
  if (tag == payload.end()) return std::unexpected(rec::detail::missing_field("role"));
  auto index = role_index(*tag);
  if (!index) return std::unexpected(std::move(index.error()));
  SubscribedReply reply{own->session_id, outcome::Controller{}, std::move(own->note)};
  switch (*index) {
    case 0: break;
    case 1: reply.outcome = outcome::Viewer{}; break;
    case 2: {
      auto busy = read<BusyControlledFields>(payload);
      if (!busy) return std::unexpected(std::move(busy.error()));
      reply.outcome = outcome::BusyControlled{std::move(busy->by)};
      break;
    }
    default: reply.outcome = outcome::TookControl{}; break;
  }
  return reply;
}

template <>
Json write<SubscribedReply>(const SubscribedReply& reply) {
  Json o = Json::object();
  o["session_id"] = reply.session_id;
  o["role"] = std::string(kRoleWords[reply.outcome.index()]);
  if (const auto* busy = std::get_if<outcome::BusyControlled>(&reply.outcome)) o["by"] = busy->by;
  if (reply.note) o["note"] = *reply.note;
  return o;
}

frame::Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  return envelope(kind::output, OutputEvent{session_id, seq, b64_encode(bytes), false});
}

frame::Envelope output_sync_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  return envelope(kind::output, OutputEvent{session_id, seq, b64_encode(bytes), true});
}

frame::Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return envelope(kind::size, SizeEvent{session_id, rows, cols});
}

frame::Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return envelope(kind::applied, AppliedEvent{session_id, op_id, applied_now});
}

frame::Envelope viewer_evicted_event(std::uint64_t session_id) {
  return envelope(kind::viewer_evicted, ViewerEvictedEvent{session_id});
}

frame::Envelope displaced_event(std::uint64_t session_id, std::string_view by) {
  return envelope(kind::displaced, DisplacedEvent{session_id, std::string(by)});
}

frame::Envelope subscribed_event(std::uint64_t session_id, SubscribeOutcome outcome, std::optional<std::string> note) {
  return envelope(kind::subscribed, SubscribedReply{session_id, std::move(outcome), std::move(note)});
}

frame::Envelope endpoint_injected_event(std::string_view endpoint, bool delivered, bool spool_deferred) {
  return envelope(kind::endpoint_injected, EndpointInjected{std::string(endpoint), delivered, spool_deferred});
}

frame::Envelope net_dialed_event(const NetDialed& dialed) { return envelope(kind::net_dialed, dialed); }

frame::Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return envelope(kind::net_stream_data, NetStreamData{stream_id, seq, b64_encode(bytes)});
}

frame::Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq) {
  return envelope(kind::net_stream_eof, NetStreamEof{stream_id, next_seq});
}

frame::Envelope net_presence_event(const NetPresenceEvent& event) { return envelope(kind::net_presence_event, event); }

}  // namespace kiv::catalogue

#include "daemon/broker/dispatch.hpp"

#include <array>

#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/exit.hpp"
#include "daemon/broker/requests.hpp"
#include "daemon/broker/settings.hpp"
#include "daemon/broker/spawn.hpp"
#include "daemon/broker/status.hpp"
#include "daemon/msg/msg.hpp"
#include "daemon/transport.hpp"
#include "proto/addr.hpp"

namespace kiv::broker {

namespace {

constexpr const char* kSpawnFreshSeam = "KIV_TEST_SPAWN_FRESH_UNSUPPORTED";
constexpr const char* kStreamOpenerSeam = "KIV_TEST_STREAM_OPENER_UNSUPPORTED";

struct Route {
  std::string_view kind;
  Handler handler;                         // null: the kind's handler is not in this build
  const char* unsupported_seam = nullptr;  // while set, the kind is answered as unknown
};

// Matched in this order, first equal kind wins. The order never changes.
constexpr std::array<Route, 35> kRoutes{{
    {msg::kind::spawn, &handle_spawn},
    {msg::kind::spawn_fresh, &handle_spawn_fresh, kSpawnFreshSeam},
    {msg::kind::bring_up, nullptr},
    {msg::kind::seal_ceremony, nullptr},
    {msg::kind::seal_enroll, nullptr},
    {msg::kind::seal_ceremony_code, nullptr},
    {msg::kind::subscribe, &handle_subscribe},
    {msg::kind::unsubscribe, &handle_unsubscribe},
    {msg::kind::input, &handle_input},
    {msg::kind::resize, &handle_resize},
    {msg::kind::kill, &handle_kill},
    {msg::kind::session_teardown, &handle_session_teardown},
    {msg::kind::adapter_apply, nullptr},
    {msg::kind::net_status, &handle_net_status},
    {msg::kind::broker_image, &handle_broker_image},
    {msg::kind::coordinator_image_announce, &handle_coordinator_image_announce},
    {msg::kind::coordinator_image, &handle_coordinator_image},
    {msg::kind::stall_evicts, &handle_stall_evicts},
    {msg::kind::net_dial, nullptr},
    {msg::kind::net_dial_loopback, nullptr},
    {msg::kind::net_dial_submit, nullptr},
    {msg::kind::pair_join, nullptr},
    {msg::kind::pair_meet, nullptr},
    {msg::kind::pair_code_submit, nullptr},
    {msg::kind::net_stream_open, nullptr},
    {msg::kind::net_stream_send, nullptr},
    {msg::kind::net_streams, nullptr},
    {msg::kind::net_stream_retire, nullptr},
    {msg::kind::net_stream_opener, nullptr, kStreamOpenerSeam},
    {msg::kind::sessions, &handle_sessions},
    {msg::kind::endpoint_input, nullptr},
    {msg::kind::net_stream_subscribe, nullptr},
    {msg::kind::net_stream_unsubscribe, nullptr},
    {msg::kind::net_presence_subscribe, nullptr},
    {msg::kind::brain_restart, &handle_brain_restart},
}};

void serve_request(const Request& request) {
  const std::string& kind = request.envelope.kind;
  for (const Route& route : kRoutes) {
    if (route.kind != kind) continue;
    if (route.unsupported_seam && switch_set(route.unsupported_seam)) break;
    if (!route.handler) return error_reply(request.writer, not_built_text(kind));
    if (auto done = route.handler(request); !done) error_reply(request.writer, done.error());
    return;
  }
  error_reply(request.writer, unknown_kind_text(kind));
}

}  // namespace

void send_envelope(const Writer& writer, const frame::Envelope& envelope) {
  (void)conn::send_bounded(*writer, envelope);
}

void error_reply(const Writer& writer, std::string_view message) {
  send_envelope(writer, msg::envelope(msg::kind::error, msg::ErrorEvent{std::string(message)}));
}

std::string unknown_kind_text(std::string_view kind) { return "unknown command kind " + std::string(kind); }

std::string not_built_text(std::string_view kind) { return std::string(kind) + ": not built yet — nothing was done"; }

Outcome check_request_endpoint(std::string_view endpoint) {
  if (auto valid = addr::validate_endpoint_id(endpoint); !valid) {
    return std::unexpected(addr::AddressError{addr::AddressPart::Id, valid.error()}.text());
  }
  return {};
}

std::expected<void, codec::Error> broker_dispatch(std::shared_ptr<BrokerState> state, localsock::Stream connection) {
  // The bound is read once per connection.
  const Writer writer = conn::open_conn(connection.clone(), conn::write_bound());
  conn::annotate(*writer, "role=brain");
  if (auto hello = transport::transport_hello_accept(connection, frame::Role::Brain); !hello)
    return std::unexpected(hello.error());
  std::vector<std::uint64_t> attached_sessions;
  while (true) {
    // End of stream, a broken or retired connection, an oversized frame or
    // one that is no Envelope: the conversation is over.
    auto envelope = codec::read_frame(connection);
    if (!envelope) break;
    serve_request(Request{*state, *envelope, writer, attached_sessions});
  }
  detach_sessions(*state, attached_sessions, *writer);
  return {};
}

void detach_sessions(BrokerState& state, const std::vector<std::uint64_t>& session_ids, conn::BrokerConn& conn) {
  // The table lock is let go before any session's own lock is taken.
  std::vector<std::shared_ptr<host::SessionOutput>> attached;
  {
    std::lock_guard table(state.sessions->mu);
    for (std::uint64_t id : session_ids) {
      auto it = state.sessions->rows.find(id);
      if (it != state.sessions->rows.end()) attached.push_back(it->second.output);
    }
  }
  for (const auto& output : attached) host::detach_connection(*output, conn);
}

std::expected<void, codec::Error> broker_serve(std::shared_ptr<BrokerState> state) {
  transport::AcceptLoop loop{
      .name = "broker",
      .serve = [state](localsock::Stream connection) { (void)broker_dispatch(state, std::move(connection)); },
  };
  return transport::serve_connections(state->listener, loop);
}

}  // namespace kiv::broker

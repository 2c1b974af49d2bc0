#include "daemon/broker/dispatch.hpp"

#include <array>

#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/exit.hpp"
#include "daemon/broker/requests.hpp"
#include "daemon/broker/settings.hpp"
#include "daemon/broker/spawn.hpp"
#include "daemon/broker/status.hpp"
#include "daemon/catalogue/catalogue.hpp"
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
    {catalogue::kind::spawn, &handle_spawn},
    {catalogue::kind::spawn_fresh, &handle_spawn_fresh, kSpawnFreshSeam},
    {catalogue::kind::bring_up, nullptr},
    {catalogue::kind::seal_ceremony, nullptr},
    {catalogue::kind::seal_enroll, nullptr},
    {catalogue::kind::seal_ceremony_code, nullptr},
    {catalogue::kind::subscribe, &handle_subscribe},
    {catalogue::kind::unsubscribe, &handle_unsubscribe},
    {catalogue::kind::input, &handle_input},
    {catalogue::kind::resize, &handle_resize},
    {catalogue::kind::kill, &handle_kill},
    {catalogue::kind::session_teardown, &handle_session_teardown},
    {catalogue::kind::adapter_apply, nullptr},
    {catalogue::kind::net_status, &handle_net_status},
    {catalogue::kind::broker_image, &handle_broker_image},
    {catalogue::kind::coordinator_image_announce, &handle_coordinator_image_announce},
    {catalogue::kind::coordinator_image, &handle_coordinator_image},
    {catalogue::kind::stall_evicts, &handle_stall_evicts},
    {catalogue::kind::net_dial, nullptr},
    {catalogue::kind::net_dial_loopback, nullptr},
    {catalogue::kind::net_dial_submit, nullptr},
    {catalogue::kind::pair_join, nullptr},
    {catalogue::kind::pair_meet, nullptr},
    {catalogue::kind::pair_code_submit, nullptr},
    {catalogue::kind::net_stream_open, nullptr},
    {catalogue::kind::net_stream_send, nullptr},
    {catalogue::kind::net_streams, nullptr},
    {catalogue::kind::net_stream_retire, nullptr},
    {catalogue::kind::net_stream_opener, nullptr, kStreamOpenerSeam},
    {catalogue::kind::sessions, &handle_sessions},
    {catalogue::kind::endpoint_input, nullptr},
    {catalogue::kind::net_stream_subscribe, nullptr},
    {catalogue::kind::net_stream_unsubscribe, nullptr},
    {catalogue::kind::net_presence_subscribe, nullptr},
    {catalogue::kind::brain_restart, &handle_brain_restart},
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
  send_envelope(writer, catalogue::envelope(catalogue::kind::error, catalogue::ErrorEvent{std::string(message)}));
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

#include "daemon/broker/requests.hpp"

#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/host/input.hpp"
#include "daemon/broker/host/resize.hpp"

namespace kiv::broker {

namespace {

template <class T>
Outcome outcome_of(const std::expected<T, host::HostError>& result) {
  if (!result) return std::unexpected(result.error().text());
  return {};
}

}  // namespace

host::FindSession find_session(BrokerState& state) {
  return [&state](std::uint64_t session_id) {
    host::FoundSession found;
    std::lock_guard table(state.sessions->mu);
    found.live_sessions = state.sessions->rows.size();
    if (auto it = state.sessions->rows.find(session_id); it != state.sessions->rows.end())
      found.session = it->second.view();
    return found;
  };
}

Outcome handle_subscribe(const Request& request) {
  auto subscribed = host::handle_subscribe(request.envelope.payload, request.writer, find_session(request.state));
  if (subscribed) request.attached_sessions.push_back(*subscribed);
  return outcome_of(subscribed);
}

Outcome handle_unsubscribe(const Request& request) {
  return outcome_of(host::handle_unsubscribe(request.envelope.payload, *request.writer, find_session(request.state)));
}

Outcome handle_input(const Request& request) {
  return outcome_of(host::handle_input(request.envelope.payload, *request.writer, find_session(request.state),
                                       *request.state.effects));
}

Outcome handle_resize(const Request& request) {
  return outcome_of(host::handle_resize(request.envelope.payload, *request.writer, find_session(request.state)));
}

}  // namespace kiv::broker

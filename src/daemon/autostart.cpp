#include "daemon/autostart.hpp"

#include "proto/emit.hpp"

namespace kiv::autostart {

namespace {

Outcome replay_one(std::string_view broker_socket, const config::StartupEndpoint& e, const Seams& seams) {
  if (auto refusal = seams.reserved_refusal(e.id)) {
    emit::emit_line("ENDPOINT_AUTOSTART_SKIP:" + e.id + ": " + *refusal +
                    " Remove this startup default (`kiv endpoint "
                    "auto-start " +
                    e.id + " --off`) — it was written before the reserved id was enforced.");
    return Outcome::SkippedReserved;
  }
  auto harness = seams.harness_adapter(e.adapter);
  if (!harness) {
    emit::emit_line("ENDPOINT_AUTOSTART_SKIP:" + e.id + ": saved adapter '" + e.adapter + "' unresolvable (" +
                    harness.error() + ") — set it again with `kiv endpoint auto-start " + e.id + "`");
    return Outcome::SkippedAdapter;
  }
  if (!*harness) {
    emit::emit_line("ENDPOINT_AUTOSTART_SKIP:" + e.id + ": saved adapter '" + e.adapter +
                    "' is not a harness adapter — set it again with `kiv endpoint auto-start " + e.id + "`");
    return Outcome::SkippedAdapter;
  }
  const std::string session = seams.new_session_id();
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto up = seams.bring_up(broker_socket, e, session);
    if (up) {
      emit::emit_line("ENDPOINT_AUTOSTART:" + e.id + " adapter=" + e.adapter + " session=" + session +
                      " pid=" + (*up ? std::to_string(**up) : std::string("-")) + " (startup default)");
      return Outcome::Started;
    }
    last_error = up.error();
    if (attempt < kAttempts) seams.pause(kRetryPause);
  }
  emit::emit_line("ENDPOINT_AUTOSTART_FAIL:" + e.id + ": " + last_error +
                  " — continuing (a saved default never blocks daemon start or other replays)");
  return Outcome::Failed;
}

}  // namespace

std::vector<Outcome> autostart_body(std::string_view broker_socket, const std::vector<config::StartupEndpoint>& entries,
                                    const Seams& seams) {
  std::vector<Outcome> outcomes;
  for (const auto& e : entries) outcomes.push_back(replay_one(broker_socket, e, seams));
  return outcomes;
}

void replay_startup_endpoints(std::string_view broker_socket, const Seams& seams) {
  (void)autostart_body(broker_socket, config::load_daemon_config().startup_endpoints, seams);
}

}  // namespace kiv::autostart

#include "daemon/broker/state.hpp"

#include "daemon/broker/host/detach.hpp"
#include "daemon/conn.hpp"
#include "daemon/transport.hpp"
#include "store/node/perch.hpp"

namespace kiv::broker {

std::filesystem::path effects_log_path() { return perch::home_dir() / effect::kEffectsLogName; }

std::expected<std::shared_ptr<BrokerState>, Error> broker_state_new(std::string_view socket_name,
                                                                    const std::filesystem::path& effects_path,
                                                                    std::uint64_t ring_capacity) {
  auto listener = transport::listen(socket_name);
  if (!listener) return std::unexpected(Error{listener.error().text()});
  auto ledger = effect::EffectLedger::open(effects_path);
  if (!ledger) return std::unexpected(Error{ledger.error().text()});
  return std::make_shared<BrokerState>(std::move(*listener), std::string(socket_name),
                                       std::shared_ptr<effect::EffectLedger>(std::move(*ledger)), ring_capacity);
}

std::expected<std::shared_ptr<BrokerState>, Error> build_broker(std::string_view socket_name,
                                                                const std::filesystem::path& effects_path) {
  return broker_state_new(socket_name, effects_path, host::kRingCapacity);
}

bool install_brain_restart(BrokerState& state, std::shared_ptr<std::atomic<bool>> flag) {
  return state.brain_restart.set(std::move(flag));
}

bool any_session_wedged(BrokerState& state) {
  const auto now = Clock::now();
  const auto bound = conn::write_bound();
  std::lock_guard table(state.sessions->mu);
  for (auto& [id, row] : state.sessions->rows) {
    if (host::controller_stalled(*row.output->lock(), now, bound)) return true;
  }
  return false;
}

}  // namespace kiv::broker

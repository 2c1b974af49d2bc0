// The broker's one shared record and its construction.
//
// `BrokerState` is built once per daemon, before any thread that serves
// requests starts, and shared (std::shared_ptr) by the accept loop, every
// connection thread and the daemon's other threads for the life of the
// process. Building it binds the broker socket and opens the effects ledger
// (daemon-effects.log in the home); nothing is left running or bound when it
// fails.
//
// Every mutable part sits behind its own mutex or is atomic; no lock covers
// the whole record and each is held only for the look-up or change at hand.
// Handles that exist only later in the daemon's start (the brain
// supervisor's restart-request flag) sit in set-once slots: empty at first,
// filled at most once, never changed after; readable from any thread.
//
// Not in this build yet, and so not in the record: the network host (the
// node runs net-less; "net-status" answers disabled), the adapter service
// host, pending pairing meets, engine-room admission tickets and seal
// ceremonies. Each arrives with the requests that use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/session.hpp"
#include "daemon/effect.hpp"
#include "platform/localsock.hpp"

namespace kiv::broker {

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// A slot filled at most once with a shared value.
template <class T>
class SetOnce {
 public:
  // Fills the slot; false, dropping `value`, when it was filled before (or
  // `value` is empty).
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_ || !value) return false;
    value_ = std::move(value);
    return true;
  }
  // The value, or null while the slot is empty.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

// The image the running brain announced.
struct CoordinatorImage {
  std::string version;
  std::uint64_t generation = 0;
};

struct BrokerState {
  BrokerState(localsock::Listener bound, std::string name, std::shared_ptr<effect::EffectLedger> ledger,
              std::uint64_t ring_chunks)
      : listener(std::move(bound)),
        socket_name(std::move(name)),
        effects(std::move(ledger)),
        ring_capacity(ring_chunks) {}

  localsock::Listener listener;  // used by the accept loop only
  const std::string socket_name;
  const std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  SpawnClaims spawn_claims;  // taken after `sessions` when both are held
  const std::shared_ptr<ResumeRecords> resume_records = std::make_shared<ResumeRecords>();
  const std::shared_ptr<effect::EffectLedger> effects;
  std::atomic<std::uint64_t> next_session_id{1};  // numbers sessions (fetch-and-add)
  const std::uint64_t ring_capacity;

  // The brain supervisor's restart-request flag.
  SetOnce<std::atomic<bool>> brain_restart;

  std::mutex bringing_up_mu;
  std::map<std::string, Clock::time_point> bringing_up;  // guarded by bringing_up_mu: endpoint → bring-up deadline

  std::mutex image_mu;
  std::optional<CoordinatorImage> coordinator_image;  // guarded by image_mu
};

// home/daemon-effects.log.
std::filesystem::path effects_log_path();

// Binds the broker socket `socket_name`, then opens the effects ledger at
// `effects_path`, and returns the new state with `ring_capacity`. A bind
// failure (another daemon serves the name) or a ledger failure is returned;
// the socket is released again in the second case.
std::expected<std::shared_ptr<BrokerState>, Error> broker_state_new(std::string_view socket_name,
                                                                    const std::filesystem::path& effects_path,
                                                                    std::uint64_t ring_capacity);
// `broker_state_new` with the ring capacity of every hosted session, host::kRingCapacity.
std::expected<std::shared_ptr<BrokerState>, Error> build_broker(std::string_view socket_name,
                                                                const std::filesystem::path& effects_path);

// Installs the supervisor's restart-request flag; true when this call filled the slot.
bool install_brain_restart(BrokerState& state, std::shared_ptr<std::atomic<bool>> flag);

// True when some session's controller writer has had a write in flight for
// at least the broker's write bound (KIV_BRAIN_WRITE_DEADLINE_MS). The brain
// supervisor reports the broker healthy exactly while this is false.
bool any_session_wedged(BrokerState& state);

}  // namespace kiv::broker

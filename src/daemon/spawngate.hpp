// The broker's spawn gate: at most one session spawn under way per endpoint.
//
// A spawn that proceeds takes a claim on its endpoint: under the gate's lock
// it draws the next generation (unique and increasing within one broker run)
// and puts an entry in phase "gate_claimed" in place, replacing whatever
// stood there (the spawn flow decides beforehand, under the same lock,
// whether it may: free, or a stuck entry it takes over). The claim's
// destruction releases the entry, on every way out of the spawn, and removes
// it only while it is still the claim's own generation, so a released claim
// never removes an entry that a later claim has put in place.
//
// The gate must outlive its claims. Every member is safe from any thread;
// the lock is held only for one lookup, insertion, update or removal, and
// nothing else is called under it except the caller's decision.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::spawngate {

using Clock = std::chrono::steady_clock;

// The phase of a fresh entry.
inline constexpr std::string_view kClaimedPhase = "gate_claimed";

struct SpawnGateEntry {
  std::string phase;
  Clock::time_point phase_since;
  std::uint64_t gen = 0;
};

class SpawnGate;

// Held by a spawn while it runs; releases its entry when destroyed.
class SpawnClaim {
 public:
  SpawnClaim(SpawnClaim&& other) noexcept;
  SpawnClaim& operator=(SpawnClaim&&) = delete;
  SpawnClaim(const SpawnClaim&) = delete;
  ~SpawnClaim();

  const std::string& endpoint() const { return endpoint_; }
  std::uint64_t gen() const { return gen_; }

 private:
  friend class SpawnGate;
  SpawnClaim(SpawnGate& gate, std::string endpoint, std::uint64_t gen)
      : gate_(&gate), endpoint_(std::move(endpoint)), gen_(gen) {}

  SpawnGate* gate_;  // null once moved from
  std::string endpoint_;
  std::uint64_t gen_;
};

class SpawnGate {
 public:
  // Under the lock: asks `may_take` about the entry standing for `endpoint`
  // (null when none) and, when it agrees, claims the endpoint. An exception
  // from `may_take` leaves the gate unchanged and unlocked.
  std::optional<SpawnClaim> try_claim(std::string endpoint, const std::function<bool(const SpawnGateEntry*)>& may_take);
  // Claims the endpoint whatever stands there.
  SpawnClaim claim(std::string endpoint);
  // Moves the claim's entry to `phase`, now; false (and nothing changed)
  // when the entry is no longer the claim's.
  bool report_phase(const SpawnClaim& claim, std::string phase);
  // A copy of the entry for `endpoint`.
  std::optional<SpawnGateEntry> entry(std::string_view endpoint) const;

 private:
  friend class SpawnClaim;
  void release(const std::string& endpoint, std::uint64_t gen);

  std::atomic<std::uint64_t> claims_{0};
  mutable std::mutex mu_;
  std::map<std::string, SpawnGateEntry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace kiv::spawngate

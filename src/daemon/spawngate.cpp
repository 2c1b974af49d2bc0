#include "daemon/spawngate.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace kiv::spawngate {

SpawnClaim::SpawnClaim(SpawnClaim&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), endpoint_(std::move(other.endpoint_)), gen_(other.gen_) {}

SpawnClaim::~SpawnClaim() {
  if (gate_ != nullptr) gate_->release(endpoint_, gen_);
}

std::optional<SpawnClaim> SpawnGate::try_claim(std::string endpoint,
                                               const std::function<bool(const SpawnGateEntry*)>& may_take) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  if (!may_take(it == entries_.end() ? nullptr : &it->second)) return std::nullopt;
  const std::uint64_t before = claims_.fetch_add(1, std::memory_order_relaxed);
  if (before == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("spawn gate generation overflow");
  const std::uint64_t gen = before + 1;
  entries_.insert_or_assign(endpoint, SpawnGateEntry{std::string(kClaimedPhase), Clock::now(), gen});
  return SpawnClaim(*this, std::move(endpoint), gen);
}

SpawnClaim SpawnGate::claim(std::string endpoint) {
  return *try_claim(std::move(endpoint), [](const SpawnGateEntry*) { return true; });
}

bool SpawnGate::report_phase(const SpawnClaim& claim, std::string phase) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(claim.endpoint());
  if (it == entries_.end() || it->second.gen != claim.gen()) return false;
  it->second.phase = std::move(phase);
  it->second.phase_since = Clock::now();
  return true;
}

std::optional<SpawnGateEntry> SpawnGate::entry(std::string_view endpoint) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SpawnGate::release(const std::string& endpoint, std::uint64_t gen) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  if (it != entries_.end() && it->second.gen == gen) entries_.erase(it);
}

}  // namespace kiv::spawngate

#include "daemon/brainproc/generation.hpp"

#include <atomic>
#include <limits>

namespace kiv::brainproc {

namespace {
// The generation plus one; 0 while no brain has been spawned.
std::atomic<std::uint64_t> g_cell{0};
}  // namespace

std::optional<std::uint64_t> current_generation() {
  const std::uint64_t v = g_cell.load();
  if (v == 0) return std::nullopt;
  return v - 1;
}

void set_current_generation(std::uint64_t generation) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  g_cell.store(generation == max ? max : generation + 1);
}

}  // namespace kiv::brainproc

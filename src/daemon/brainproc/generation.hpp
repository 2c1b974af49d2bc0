// The generation of the brain the supervisor runs now.
//
// The supervisor numbers every brain it spawns and publishes the number just
// before the launch; the broker compares a brain's announced generation
// against it, so that only the brain the supervisor started can record its
// image. Unknown until the first spawn. One atomic cell: a reader sees the
// old or the new number, never a mix. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kiv::brainproc {

// The running brain's generation, or none before the first start.
std::optional<std::uint64_t> current_generation();

// Called by the supervisor only, each time it spawns a brain. The largest
// 64-bit number is kept as one less (the cell stores the number plus one,
// zero meaning none).
void set_current_generation(std::uint64_t generation);

}  // namespace kiv::brainproc

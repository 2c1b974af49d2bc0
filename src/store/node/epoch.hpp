// The node's lease epoch: a counter that only grows, kept in identity/epoch as
// decimal digits, stamped into what the node advertises to its fleet.
//
// Each process loads its own EpochCounter and moves it forward; the file is
// written (synced) before the value in memory moves, so a counter never runs
// ahead of its file. Counters in different processes are not locked against
// each other. A damaged file reads as 0 with a notice; `witness_epoch` repairs
// it as soon as the fleet shows a lease of this node's own row. The counter
// stops at the largest 64-bit value: a bump there fails instead of wrapping.
// An EpochCounter is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error.hpp"

namespace kiv::epoch {

using Error = platform::Error;

struct EpochCounter {
  std::filesystem::path path;
  std::uint64_t value = 0;
};

// The counter of the node's epoch file; never fails (see above).
EpochCounter load_epoch();
EpochCounter open_epoch_at(const std::filesystem::path& path);

std::uint64_t current_epoch(const EpochCounter& counter);
// The next value, persisted; on failure the counter is unchanged.
std::expected<std::uint64_t, Error> bump_epoch(EpochCounter& counter);
// Jumps past a lease `seen` that is not below the counter; true when it
// jumped. On failure the counter is unchanged.
std::expected<bool, Error> witness_epoch(EpochCounter& counter, std::uint64_t seen);

}  // namespace kiv::epoch

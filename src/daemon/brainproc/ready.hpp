// Why a brain was started, and its ready marker `brain.ready`.
//
// The supervisor starts each brain with a start reason word; the brain reads
// it leniently (anything unknown is a cold start). Once up, the brain writes
// `brain.ready` under the home: one compact JSON object {"pid", "generation",
// "exe_hash"}, keys in that order, no blank and no line feed; "exe_hash" is
// the SHA-256 of the brain's own executable file in lower-case hexadecimal
// and is left out when that file cannot be located or read. The supervisor
// reads the marker to see which generation is ready and which bytes it runs.
//
// The executable hash is computed at most once per process, on first use,
// also when several threads ask at once; a failure is remembered too. Writes
// of the marker ignore failures. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace kiv::brainproc {

enum class StartReason { Cold, Crash, Update };

// "update" and "crash" exactly; every other text (also empty) is cold.
StartReason parse_start_reason(std::string_view text);
// "cold", "crash" or "update".
std::string_view start_reason_name(StartReason reason);

struct BrainReady {
  std::uint32_t pid = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> exe_hash;
};

// The compact text of a marker.
std::string ready_text(const BrainReady& ready);

// This process's executable hash (see above), or none.
std::optional<std::string> running_exe_hash();
// How many times this process has computed the hash: 0 or 1.
std::uint64_t exe_hash_computations();

struct ReadyWritten {
  std::chrono::milliseconds hash_time{0};  // spent obtaining the hash
  bool computed = false;                   // this call computed it
};
// Writes this process's marker for `generation` to `brain.ready` of the
// resolved home (atomic replacement); a failed write is ignored.
ReadyWritten write_brain_ready(std::uint64_t generation);

// What a marker file tells a reader: "generation" as an unsigned integer and
// "exe_hash" as a text, each none when the file is missing or unreadable, is
// not JSON, or lacks the key or holds another type. Key order does not matter.
struct ReadyView {
  std::optional<std::uint64_t> generation;
  std::optional<std::string> exe_hash;
};
ReadyView read_ready(const std::filesystem::path& path);

}  // namespace kiv::brainproc

template <>
struct kiv::rec::Record<kiv::brainproc::BrainReady> {
  using T = kiv::brainproc::BrainReady;
  static constexpr std::string_view name = "BrainReady";
  static constexpr auto fields = std::tuple{rec::field("pid", &T::pid), rec::field("generation", &T::generation),
                                            rec::field("exe_hash", &T::exe_hash)};
};

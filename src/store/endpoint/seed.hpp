// The seed record: a harness session's announcement to the daemon's seed map
// before it has an endpoint (who it is, where it runs, under which process).
//
// JSON keys in this order: "parent_pid" (u32), "session_id", "cwd" (left out
// when none), "created" (Unix seconds as decimal text). Unknown keys are
// ignored on reading; the array form [parent_pid, session_id, cwd, created]
// is accepted too. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/record.hpp"

namespace kiv::seed {

struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;
  bool operator==(const Seed&) const = default;
};

}  // namespace kiv::seed

template <>
struct kiv::rec::Record<kiv::seed::Seed> {
  using T = kiv::seed::Seed;
  static constexpr std::string_view name = "Seed";
  static constexpr auto fields =
      std::tuple{rec::field("parent_pid", &T::parent_pid), rec::field("session_id", &T::session_id),
                 rec::field("cwd", &T::cwd), rec::field("created", &T::created)};
};

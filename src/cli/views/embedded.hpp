// Records of other subsystems that the `--json` views embed whole: a monic's
// `Trigger`, an access entity `RosterItem`, an adapter `ServiceStatus`, the
// pump's `PumpHealth`, the project index writer's `IndexWriterStats` and the
// firewall's `InboundVerdict`. Each keeps its owner's keys and rules, so a view
// carries it as the owner's own encoding (`rec::to_json(record)`); the view
// never restates those keys. Plain data, shareable between threads as const.
#pragma once

#include <nlohmann/json.hpp>

namespace kiv::cli {

// One record of another subsystem, already encoded by that subsystem.
using Embedded = nlohmann::ordered_json;

}  // namespace kiv::cli

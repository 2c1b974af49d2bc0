// `kiv daemon brain --generation N --start-reason R` (hidden): the brain
// process, started by the daemon's brain supervisor. It runs until it loses
// the broker, then writes "BRAIN_EXIT: <error>" and ends with exit code 1.
#pragma once

namespace kiv::cli {

struct Invocation;

// The grammar's handler: `--generation` (default 0), `--start-reason`
// (default "cold", read leniently).
int node_brain_verb(const Invocation& inv);

}  // namespace kiv::cli

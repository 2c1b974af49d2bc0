// `kiv ready <id>`: make an endpoint reachable from this process. Registers
// the perch as a ready agent, prints "READY:<id>" (status line, standard
// error), the spooled backlog, then every received message on standard
// output, one event-block chunk per line, flushing after each message. A
// message counts as delivered only after it is flushed: a received one is
// acknowledged to its sender then, a spooled one is confirmed then (until
// then it is held for this process and comes again if it dies). Without
// `--once` it alternates for ever between one receive (at most the
// listener's poll) and one spool drain; with it, one of each, then it closes
// the registration and ends with 0. A failed registration prints
// "READY_FAIL:<id>: <error>" and ends with 1.
#pragma once

#include <optional>
#include <string_view>

#include "cli/dispatch.hpp"

namespace kiv::cli {

// The arguments; the texts are borrowed from the caller for the call.
struct ReadyArgs {
  std::string_view id;
  bool once = false;
  std::optional<std::string_view> subnet;
};

int cmd_ready(const ReadyArgs& args);
// The grammar's handler: reads the arguments and runs `cmd_ready`.
int ready_entry(const Invocation& inv);

// Prints one received message for `receiver` as event-block chunks of at
// most 400 bytes, one per line, and flushes standard output.
void print_received_message(std::string_view receiver, std::string_view from, std::string_view body);

}  // namespace kiv::cli

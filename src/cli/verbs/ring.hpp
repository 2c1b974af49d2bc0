// `kiv ring`: send one message (standard input) to an endpoint of this node
// and block until a reply arrives or the time-out passes; the reply is
// printed on standard output as the event block the ringer's agent would be
// shown, every status line goes to standard error.
//
// Exit code 0 when the message went out (a reply, or none in time), 1 when it
// did not (no sender, a body with a NUL byte or not UTF-8, refused, no perch, an
// empty body, nothing delivered).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/dispatch.hpp"
#include "cli/verbvalues.hpp"

namespace kiv::cli {

// The arguments; the texts are borrowed from the caller for the call.
struct RingArgs {
  std::string_view target;
  std::optional<std::string_view> from;
  RingTimeout timeout;
};

int cmd_ring(const RingArgs& args);
// The grammar's handler: reads the arguments and runs `cmd_ring`.
int ring_entry(const Invocation& inv);

// "<count>m" or "<count>s".
std::string ring_timeout_label(const RingTimeout& timeout);
// "TIMEOUT:<target> did not reply within <label>".
std::string ring_timeout_message(std::string_view target, std::string_view label);
// The QUEUED_NO_REPLY line.
std::string queued_no_reply_line(std::string_view target, std::string_view label);

}  // namespace kiv::cli

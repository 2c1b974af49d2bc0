// `kiv how-to [<topic>]`: the program's built-in guides for agents (the
// topic table is cli/howto.hpp). A named topic prints its guide, rendered for
// standard output; no topic prints the topic list; an unknown topic (names
// match exactly, case-sensitively) writes "NO_SUCH_TOPIC:<topic> — topics:"
// and the list on standard error and ends with exit code 2. With `--json` a
// known topic or the list is printed as a `HowToJson` with the unrendered
// text. Reads nothing from the store.
#pragma once

#include <optional>
#include <string_view>

#include "cli/dispatch.hpp"

namespace kiv::cli {

inline constexpr int kUnknownTopicExitCode = 2;

int cmd_how_to(std::optional<std::string_view> topic, bool json);
// The grammar's handler.
int how_to_entry(const Invocation& inv);

}  // namespace kiv::cli

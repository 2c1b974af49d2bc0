// The command-line body: refuses retired spellings, parses the process's
// command line with the grammar (cli/grammar), prints help, version and usage
// errors, and hands the parsed command to its verb (cli/dispatch.hpp).
// Runs with a 16 MiB stack (see main.cpp); returns the exit code.
#pragma once

#include <string>
#include <vector>

#include "cli/argparse/error.hpp"

namespace kiv::cli {

// Records the process's arguments for `cli_run`; called once by main.
void set_args(int argc, char** argv);
// The process's arguments as recorded by `set_args`, program name first.
const std::vector<std::string>& args();

// Runs the command line and returns the process's exit code.
int cli_run();

// `kiv` without a command: the endpoint picker on an interactive terminal,
// otherwise the top-level help on standard output (exit 0).
int bare_invocation();

// The parse error of a verb's reading that lacks the value of `id`:
// "the following required argument was not provided: <id>" (exit 2).
argparse::ParseError missing_argument_error(std::string_view id);

}  // namespace kiv::cli

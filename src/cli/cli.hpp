// The command-line body: parses the process's command line and dispatches to
// the verbs. Runs on the "kiv-cli" thread (see main.cpp).
#pragma once

#include <string>
#include <vector>

namespace kiv::cli {

// Records the process's arguments for `cli_run`; called once by main.
void set_args(int argc, char** argv);
// The process's arguments as recorded by `set_args`, program name first.
const std::vector<std::string>& args();

// Runs the command line and returns the process's exit code.
int cli_run();

}  // namespace kiv::cli

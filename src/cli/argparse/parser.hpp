// The command-line parser: checks a command line against the grammar tables
// and yields the match tree, or what to print instead (help, version, or a
// usage error with its exact text).
//
// Rules, as the program's users know them: a word that names a subcommand is
// that subcommand (unless it is the value of an option); options may stand
// before, between or after positionals; "--" ends the options; global
// arguments are accepted at every level; `help <command>...` shows the full
// help of a command; each option and flag may be given once unless it is
// repeatable; values are checked when they are read.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/argparse/error.hpp"
#include "cli/argparse/help.hpp"
#include "cli/argparse/matches.hpp"
#include "cli/argparse/decl.hpp"

namespace kiv::argparse {

// Parses `argv` (the program name first) against the command `root`.
std::expected<Matches, ParseError> parse(const CommandSpec& root, const std::vector<std::string>& argv,
                                         const HelpHooks& hooks = {});

}  // namespace kiv::argparse

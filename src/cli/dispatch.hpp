// Dispatch: hands a parsed command line to exactly one verb handler and
// returns its exit code.
//
// The verb is the deepest matched command whose table entry is a verb
// (argparse::CommandSpec::runs / reads). Its daemon policy is applied here,
// before the handler runs; a verb whose handler is not built yet is refused
// in one place with a NOT_BUILT line. Plugging a verb in is filling the
// handler of its table entry.
#pragma once

#include <string_view>

#include "cli/argparse/matches.hpp"

namespace kiv::cli {

// What a verb handler receives.
struct Invocation {
  const argparse::Matches& root;  // the whole command line
  const argparse::Matches& here;  // the level of the verb's own command
  std::string_view path;          // the command names below the top ("endpoint access")
  bool json;                      // the global --json switch
};

// Runs the verb of `root` (a match tree with a top-level command).
int dispatch(const argparse::Matches& root);

// The hidden `kiv kiv`: prints the product's long name.
int cmd_kiv(const Invocation& inv);

}  // namespace kiv::cli

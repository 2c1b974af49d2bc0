// Usage lines: the help form ("kiv send [OPTIONS] <TARGET>") and the form an
// error shows, which names the arguments that were given and required.
#pragma once

#include <string_view>
#include <vector>

#include "cli/argparse/command.hpp"
#include "cli/argparse/text.hpp"

namespace kiv::argparse {

class Matches;

// The ids of the arguments a level requires: those declared required, in
// argument order, followed by the ones that given arguments require.
using RequiredIds = std::vector<std::string_view>;
RequiredIds required_ids(const Level& level);

// The usage of `level` without its heading, as help shows it.
Styled help_usage(const Level& level);
// "Usage: " and the usage: the help form when `used` is empty, else the form
// that names the arguments in `used` and the required ones.
Styled usage_with_title(const Level& level, const std::vector<std::string_view>& used,
                        const RequiredIds& required);
// The required arguments (and those in `incls`) that `matches` does not hold,
// options first, then positionals in their order.
std::vector<Styled> required_usage(const Level& level, const std::vector<std::string_view>& incls,
                                   const Matches* matches, const RequiredIds& required);

}  // namespace kiv::argparse

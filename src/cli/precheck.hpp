// The checks that run on the raw argument list before parsing (the retired
// knock flags and the retired `endpoint run`), the word tests they are made
// of, and the help listing lines of the top-level help.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::cli {

// Word tests of the pre-checks.
bool is_positional_word(std::string_view word);      // does not begin with "-"
bool is_not_end_of_options(std::string_view word);   // anything but "--"
bool is_knock_word(std::string_view word);           // "knock"
bool is_knock_action_word(std::string_view word);    // a knock subcommand name

// The refusal of a retired knock flag (--mutual, --one-way) in the arguments
// of `knock`, or none. `args` holds the program name first.
std::optional<std::string> prescan_argv_flags(const std::vector<std::string>& args);
// The ENDPOINT_RUN_RETIRED refusal (in help markup) for `kiv endpoint run`, or none.
std::optional<std::string> reject_retired_verbs(const std::vector<std::string>& args);

// The number of characters of a text, as tables measure column widths.
std::size_t text_width(std::string_view text);

// One row of a command listing: a name and its description.
using ListingRow = std::pair<std::string_view, std::string>;
// Per row: two spaces, the name padded to `width`, two spaces, the description, a line break.
std::string help_listing_lines(const std::vector<ListingRow>& rows, std::size_t width);

}  // namespace kiv::cli

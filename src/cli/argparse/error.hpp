// What the parser reports instead of a match tree: a help or version request
// (printed on standard output, exit 0) or a usage error (printed on standard
// error, exit 2), each already rendered as the text to print.
#pragma once

#include <string_view>
#include <vector>

#include "cli/argparse/command.hpp"
#include "cli/argparse/text.hpp"

namespace kiv::argparse {

enum class Outcome : unsigned char {
  Help,           // -h, --help, or `help <command>`
  HelpOnMissing,  // a command that needs a subcommand was given nothing
  Version,        // -V, --version
  Usage,          // the command line does not fit the grammar
};

inline constexpr int kUsageExitCode = 2;

struct ParseError {
  Outcome outcome;
  // The help or version text (plain), or the styled error message; ends with a line break.
  Styled text;

  int exit_code() const { return outcome == Outcome::Usage ? kUsageExitCode : 0; }
};

// A usage error with a free text: "error: <message>", the usage of `level`
// and the hint to ask for help.
ParseError raw_error(const Level& level, std::string_view message);

// Builders of the parser's usage errors, each with the message of its kind.
namespace errors {

ParseError unknown_argument(std::string_view arg, std::string_view suggested_flag,
                            std::string_view suggested_sub, bool trailing_tip, const Styled& usage);
ParseError unrecognized_subcommand(std::string_view word, const Styled& usage);
ParseError invalid_subcommand(std::string_view word, const std::vector<std::string_view>& candidates,
                              const Styled& usage);
ParseError unnecessary_double_dash(std::string_view word, const Styled& usage);
ParseError missing_subcommand(std::string_view bin_name, const std::vector<std::string_view>& subs,
                              const Styled& usage);
ParseError missing_required(const std::vector<Styled>& missing, const Styled& usage);
ParseError conflict(std::string_view arg, const std::vector<std::string>& others, const Styled& usage);
ParseError subcommand_conflict(std::string_view sub, const std::vector<std::string>& others,
                               const Styled& usage);
ParseError empty_value(std::string_view arg, std::string_view choices);
ParseError invalid_value(std::string_view arg, std::string_view value, std::string_view choices);
ParseError value_validation(std::string_view arg, std::string_view value, std::string_view reason);
ParseError unneeded_value(std::string_view arg, std::string_view value, const Styled& usage);
ParseError invalid_utf8(const Styled& usage);

}  // namespace errors

// The candidates among `options` similar enough to `word`, least similar first.
std::vector<std::string_view> similar(std::string_view word, const std::vector<std::string_view>& options);
// The Jaro similarity of two texts, from 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b);

}  // namespace kiv::argparse

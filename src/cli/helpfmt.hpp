// Help and error rendering: whether a stream may carry colour, the light
// markup of help texts (headings, **strong**, `code`, [links](target)), and
// turning the parser's help, version and error outcomes into output and an
// exit code. Standard output and standard error are judged separately.
//
// The colour decision reads NO_COLOR, CLICOLOR and CLICOLOR_FORCE and asks
// whether the stream is a terminal, each time it is called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/argparse/error.hpp"

namespace kiv::helpfmt {

// The inputs of a colour decision. A variable that is unset or not valid
// UTF-8 is absent; NO_COLOR counts as present with any value, empty included.
struct ColorInputs {
  bool no_color = false;
  std::optional<std::string_view> clicolor;
  std::optional<std::string_view> clicolor_force;
  bool terminal = false;
};

// The decision itself: CLICOLOR_FORCE non-empty and not "0" forces colour;
// otherwise NO_COLOR, or CLICOLOR equal to "0", turns it off; otherwise
// colour follows whether the stream is a terminal.
bool decide_color(const ColorInputs& in);

// Whether text bound for standard error may carry colour.
bool choose_color();
// The same for standard output.
bool choose_color_stdout();

// Renders the help markup of `text` (colour adds bold and cyan; without it
// the markers are only removed). Never fails; adds and removes no line break.
std::string render_help_text(std::string_view text, bool color);

// Prints a parser outcome: help on standard output, rendered with markup
// (exit 0); the version line on standard output (exit 0); a usage error on
// standard error with the parser's styling (exit 2). Returns the exit code.
int render_parse_outcome(const argparse::ParseError& outcome);

}  // namespace kiv::helpfmt

// Help screens, written from the tables: the about text, the usage line, the
// command list, the arguments and the options, in the layout every command
// of the program shares (a template with slots, filled per command).
//
// The text carries no styling of its own; the caller renders the light markup
// of the help texts (helpfmt) with the colour decision of its stream.
#pragma once

#include <string>
#include <string_view>

#include "cli/argparse/command.hpp"

namespace kiv::argparse {

// What the program adds to the tables when help is shown.
struct HelpHooks {
  // The template of the top level's help (slots "{before-help}",
  // "{about-with-newline}", "{usage-heading}", "{usage}", "{all-args}",
  // "{options}", "{after-help}"); null keeps the default layout.
  std::string (*root_template)(const Level& root) = nullptr;
  // The after-help text of the command at `path` ("knock send"), if any.
  std::string_view (*after_help)(std::string_view path) = nullptr;
};

// The default layout of a command's help.
inline constexpr std::string_view kDefaultTemplate =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}";

// The help of `level`; `use_long` is the --help form (taken only when the
// command has more to show than -h). Ends with one line break.
std::string render_help(const Level& level, bool use_long, const HelpHooks& hooks);

}  // namespace kiv::argparse

#include "cli/cli.hpp"

#include <unistd.h>

#include "base/out.hpp"
#include "cli/argparse/parser.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar/grammar.hpp"
#include "cli/helpfmt.hpp"
#include "cli/precheck.hpp"

namespace kiv::cli {

namespace {

constexpr int kRefusedExitCode = 1;
constexpr int kRetiredExitCode = 2;

std::vector<std::string>& arg_store() {
  static std::vector<std::string> a;
  return a;
}

}  // namespace

void set_args(int argc, char** argv) { arg_store().assign(argv, argv + argc); }

const std::vector<std::string>& args() { return arg_store(); }

int cli_run() {
  const auto& a = args();
  if (auto refusal = prescan_argv_flags(a)) {
    out::eprintln(*refusal);
    return kRefusedExitCode;
  }
  if (auto refusal = reject_retired_verbs(a)) {
    out::eprintln(helpfmt::render_help_text(*refusal, helpfmt::choose_color()));
    return kRetiredExitCode;
  }
  auto parsed = argparse::parse(cli_command(), a, help_hooks());
  if (!parsed) return helpfmt::render_parse_outcome(parsed.error());
  if (!parsed->sub()) return bare_invocation();
  return dispatch(*parsed);
}

int bare_invocation() {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    out::eprintln("NOT_BUILT: the endpoint picker (`kiv` on a terminal) is not built yet — nothing was done");
    return kRefusedExitCode;
  }
  argparse::Level root(cli_command(), std::string(cli_command().name));
  out::println(helpfmt::render_help_text(argparse::render_help(root, false, help_hooks()),
                                         helpfmt::choose_color_stdout()));
  return 0;
}

argparse::ParseError missing_argument_error(std::string_view id) {
  argparse::Level root(cli_command(), std::string(cli_command().name));
  return argparse::raw_error(root, "the following required argument was not provided: " + std::string(id));
}

}  // namespace kiv::cli

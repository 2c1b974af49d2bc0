// The command line as a user meets it: help screens, usage errors and their
// exit codes, the pre-parse refusals, colour, and verbs not built yet.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv::test {
namespace {

// Runs kiv with the colour variables cleared, plus `env`.
RunResult kiv(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions opts;
  opts.env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}};
  for (auto& [k, v] : env) opts.env[k] = v;
  return run_kiv(args, opts);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Cli, TopLevelHelpMatchesTheGoldenFile) {
  auto expected = golden("help/kiv.txt");
  ASSERT_FALSE(expected.empty());
  for (auto flag : {"-h", "--help", "help"}) {
    auto r = kiv({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, expected) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(Cli, CommandHelpMatchesTheGoldenFiles) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"send", "--help"}, "help/send.txt"},
      {{"help", "send"}, "help/send.txt"},
      {{"send", "-h"}, "help/send.txt"},
      {{"ring", "--help"}, "help/ring-long.txt"},
      {{"help", "ring"}, "help/ring-long.txt"},
      {{"knock", "-h"}, "help/knock.txt"},
  };
  for (const auto& [args, file] : cases) {
    auto r = kiv(args);
    EXPECT_EQ(r.exit_code, 0) << file;
    EXPECT_EQ(r.out, golden(file)) << args[0] << " " << args[1];
  }
}

TEST(Cli, BareInvocationWithoutATerminalPrintsTheHelp) {
  auto r = kiv({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, golden("help/kiv.txt") + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, GroupWithoutItsSubcommandShowsItsHelp) {
  auto r = kiv({"seal"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Wax seals: mint a citable proof of user authority over content\n\nUsage: kiv seal"));
  EXPECT_EQ(r.err, "");
}

TEST(Cli, UsageErrorsExitTwoWithTheParsersText) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ring", "x", "--timeout", "2h"},
       "error: invalid value '2h' for '--timeout <TIMEOUT>': invalid timeout \"2h\": use a number of minutes (30), "
       "or a number with an explicit unit (90s, 2m)\n\nFor more information, try '--help'.\n"},
      {{"rc", "x", "--view", "--take"},
       "error: the argument '--view' cannot be used with '--take'\n\nUsage: kiv rc --view <ID>\n\n"
       "For more information, try '--help'.\n"},
      {{"--x"}, "error: unexpected argument '--x' found\n\nUsage: kiv [OPTIONS] [COMMAND]\n\n"
                "For more information, try '--help'.\n"},
      {{"daemon", "nope"}, "error: unrecognized subcommand 'nope'\n\nUsage: kiv node [OPTIONS] [COMMAND]\n\n"
                           "For more information, try '--help'.\n"},
  };
  for (const auto& [args, expected] : cases) {
    auto r = kiv(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, RetiredSpellingsAreRefusedBeforeParsing) {
  auto run_retired = kiv({"--json", "endpoint", "run", "x"});
  EXPECT_EQ(run_retired.exit_code, 2);
  EXPECT_EQ(first_line(run_retired.err),
            "ENDPOINT_RUN_RETIRED: kiv endpoint run has been retired. Name the step you mean:");
  EXPECT_TRUE(run_retired.err.ends_with("press s).\n"));

  auto knock = kiv({"knock", "--mutual", "--help"});
  EXPECT_EQ(knock.exit_code, 1);
  EXPECT_EQ(knock.out, "");
  EXPECT_EQ(knock.err,
            "KNOCK_FLAG_RETIRED: `kiv knock` no longer takes --mutual (retired 2026-08-04, releases#144) — say "
            "--send-receive. Nothing was done\n");

  auto escaped = kiv({"--", "endpoint", "run", "x"});
  EXPECT_EQ(escaped.exit_code, 2);
  EXPECT_TRUE(escaped.err.starts_with("error: unexpected argument 'endpoint' found")) << escaped.err;
}

TEST(Cli, VerbsNotBuiltYetAreRefusedWithACodedLine) {
  auto r = kiv({"subnet", "leave", "foo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NOT_BUILT: `kiv subnet leave` is not built yet — nothing was done\n");

  auto product = kiv({"kiv"});
  EXPECT_EQ(product.exit_code, 0);
  EXPECT_TRUE(product.out.starts_with("kiv-core")) << product.out;
}

TEST(Cli, ColourFollowsTheVariables) {
  auto forced = kiv({"--x"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_TRUE(forced.err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m--x\x1b[0m' found"))
      << forced.err;
  auto forced_help = kiv({"-h"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_NE(forced_help.out.find("\x1b[36mkiv update\x1b[39m"), std::string::npos);

  auto piped = kiv({"--x"}, {{"CLICOLOR_FORCE", "0"}});
  EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);
  auto no_color = kiv({"-h"}, {{"NO_COLOR", ""}, {"CLICOLOR_FORCE", ""}});
  EXPECT_EQ(no_color.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kiv::test

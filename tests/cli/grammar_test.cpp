// The grammar of `kiv`: which command lines parse, to which command, with
// which values, and which are refused (first line of the parser's error).
#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"
#include "cli/cli.hpp"
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {
namespace {

using argparse::Matches;

std::expected<Matches, argparse::ParseError> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "kiv");
  return argparse::parse(cli_command(), words, help_hooks());
}

// "path of the matched commands", or "! first line of the error", or "? help".
std::string outcome(std::vector<std::string> words) {
  auto m = parse(std::move(words));
  if (!m) {
    if (m.error().outcome != argparse::Outcome::Usage) return "? help";
    const auto& t = m.error().text.plain();
    return "! " + t.substr(0, t.find('\n'));
  }
  std::string path;
  for (const auto* at = m->sub(); at; at = at->sub()) path += (path.empty() ? "" : " ") + std::string(at->spec().name);
  return path;
}

const Matches& leaf(const Matches& m) {
  const Matches* at = &m;
  while (at->sub()) at = at->sub();
  return *at;
}

TEST(Grammar, CommandLinesParseOrAreRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"daemon", "status"}, "node status"},
      {{"daemon"}, "node"},
      {{"subnet"}, "subnet"},
      {{"endpoint"}, "endpoint"},
      {{"docs"}, "docs"},
      {{"seal"}, "? help"},
      {{"grant"}, "? help"},
      {{"adapter"}, "? help"},
      {{"adapter", "service"}, "? help"},
      {{"api"}, "? help"},
      {{"api", "seal"}, "? help"},
      {{"knock"}, "knock"},
      {{"knock", "send", "ep"}, "knock send"},
      {{"knock", "approve-x"}, "knock"},
      {{"knock", "--surfaces", "MSG", "list"}, "knock list"},
      {{"knock", "send"}, "! error: the following required arguments were not provided:"},
      {{"knock", "approve", "k-x", "--approve-requested", "--surfaces", "MSG"},
       "! error: the argument '--approve-requested' cannot be used with '--surfaces <S1,S2>'"},
      {{"rc", "x", "--view", "--take"}, "! error: the argument '--view' cannot be used with '--take'"},
      {{"rc", "x", "--take", "--code", "123456"}, "rc"},
      {{"go"}, "! error: the following required arguments were not provided:"},
      {{"send", "t", "--idle-only", "--deferred"}, "! error: the argument '--idle-only' cannot be used with "
                                                   "'--active-only'"},
      {{"send", "t", "--ephemeral", "--force-native"}, "send"},
      {{"how-to", "a", "b"}, "! error: unexpected argument 'b' found"},
      {{"whoami", "extra"}, "! error: unexpected argument 'extra' found"},
      {{"spool-audit"}, "! error: the following required arguments were not provided:"},
      {{"update", "--core-only", "apply"}, "! error: the subcommand 'apply' cannot be used with '--core-only'"},
      {{"update", "apply"}, "update apply"},
      {{"update", "--core-only", "--restart"}, "update"},
      {{"install", "extra"}, "! error: unexpected argument 'extra' found"},
      {{"kiv", "extra"}, "! error: unexpected argument 'extra' found"},
      {{"endpoint", "List"}, "! error: unrecognized subcommand 'List'"},
      {{"endpoint", "fork", "a", "b"}, "! error: the following required arguments were not provided:"},
      {{"endpoint", "access", "list"}, "endpoint access"},
      {{"endpoint", "access", "allow", "ep"}, "! error: the following required arguments were not provided:"},
      {{"endpoint", "access", "allow", "ep", "--any-of", "lab"}, "endpoint access allow"},
      {{"endpoint", "access", "allow", "ep", "abcd", "--endpoint", "o"},
       "! error: the argument '[NODE]' cannot be used with '--endpoint <ID>'"},
      {{"endpoint", "access", "revoke", "ep"}, "! error: the following required arguments were not provided:"},
      {{"endpoint", "digest", "x", "--last", "0"}, "endpoint digest"},
      {{"endpoint", "digest", "x", "--after", "abc"},
       "! error: invalid value 'abc' for '--after <AFTER>': invalid digit found in string"},
      {{"node", "access", "revoke"}, "! error: unrecognized subcommand 'revoke'"},
      {{"daemon", "access", "deny", "--node", "ab"}, "node access deny"},
      {{"subnet", "create", "alpha", "--open", "--closed"},
       "! error: the argument '--open' cannot be used with '--closed'"},
      {{"subnet", "revoke"}, "! error: the following required arguments were not provided:"},
      {{"shell", "drive", "s", "p"}, "! error: the following required arguments were not provided:"},
      {{"shell", "list", "--owner"}, "! error: a value is required for '--owner <OWNER>' but none was supplied"},
      {{"adapter", "add", "--release", "r", "--gh", "--https"},
       "! error: the argument '--gh' cannot be used with '--https'"},
      {{"adapter", "translate-proof", "a"}, "! error: the following required arguments were not provided:"},
      {{"api", "state", "BUSY", "x"}, "! error: invalid value 'BUSY' for '<STATE>'"},
      {{"api", "hint", "--session", "s", "--adapter", "a"}, "! error: unexpected argument '--adapter' found"},
      {{"api", "emit", "x", "p", "--type", "t", "--link", "l", "--token", "k"},
       "! error: unexpected argument '--token' found"},
      {{"api", "worker-stop", "x", "--token", "k"}, "api worker-stop"},
      {{"api", "--adapter", "a"}, "! error: 'kiv api' requires a subcommand but one was not provided"},
      {{"ring", "x", "--timeout", "2h"},
       "! error: invalid value '2h' for '--timeout <TIMEOUT>': invalid timeout \"2h\": use a number of minutes "
       "(30), or a number with an explicit unit (90s, 2m)"},
  };
  for (const auto& [words, expected] : cases) {
    std::string joined;
    for (const auto& w : words) joined += w + " ";
    EXPECT_EQ(outcome(words), expected) << joined;
  }
}

TEST(Grammar, ValuesReachTheVerbs) {
  auto send = parse({"send", "t", "--deferred"});
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->sub()->flag("active_only"));

  auto ring = parse({"ring", "x"});
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->sub()->text("timeout"), "30");

  auto json = parse({"whoami", "--json"});
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->flag("json"));

  auto audit = parse({"--json", "spool-audit", "x"});
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->sub()->flag("json"));

  auto knock = parse({"knock", "ep", "--surfaces", "ALL", "--send-only", "--for", "me"});
  ASSERT_TRUE(knock);
  EXPECT_EQ(knock->sub()->sub(), nullptr);
  EXPECT_EQ(knock->sub()->text("target"), "ep");
  EXPECT_EQ(knock->sub()->text("for_endpoint"), "me");
  EXPECT_TRUE(knock->sub()->flag("send_only"));

  auto code = parse({"knock", "new-code", "--subnet", "a,b", "--subnet", "c"});
  ASSERT_TRUE(code);
  EXPECT_EQ(leaf(*code).texts("subnet"), (std::vector<std::string_view>{"a", "b", "c"}));

  auto cmd = parse({"shell", "cmd", "ref", "restart", "--owner", "id"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(leaf(*cmd).texts("op"), (std::vector<std::string_view>{"restart", "--owner", "id"}));
  EXPECT_FALSE(leaf(*cmd).text("owner"));

  auto bind = parse({"api", "bind", "x"});
  ASSERT_TRUE(bind);
  EXPECT_EQ(leaf(*bind).text("endpoint_type"), "live_agent");

  auto brain = parse({"daemon", "brain"});
  ASSERT_TRUE(brain);
  EXPECT_EQ(leaf(*brain).number("generation"), 0u);
  EXPECT_EQ(leaf(*brain).text("start_reason"), "cold");

  auto install = parse({"install", "--dir", "./a b/../c", "--no-path"});
  ASSERT_TRUE(install);
  EXPECT_EQ(install->sub()->text("dir"), "./a b/../c");
}

TEST(Grammar, DaemonIsNodeUnderItsOwnName) {
  auto a = parse({"daemon", "stop", "--force"});
  auto b = parse({"node", "stop", "--force"});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(&a->sub()->spec(), &b->sub()->spec());
  EXPECT_EQ(a->sub()->sub()->spec().name, "stop");
  EXPECT_TRUE(a->sub()->sub()->flag("force"));
}

TEST(Grammar, AReadingWithoutARequiredValueIsAUsageError) {
  auto e = missing_argument_error("target");
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_EQ(e.text.plain(),
            "error: the following required argument was not provided: target\n\nUsage: kiv [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace kiv::cli

// The parser engine on a small grammar of its own: command lines in, a match
// or the exact error text out.
#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"

namespace kiv::argparse {
namespace {

std::expected<void, std::string> even(std::string_view v) {
  if (v.size() % 2 == 0) return {};
  return std::unexpected("odd length");
}

constexpr ArgSpec kPutArgs[] = {
    pos("target", "Where").req(),
    opt("from", "Who"),
    flag("fast", "Quick").conflicts_with("slow"),
    flag("slow", "Careful").alias("gentle"),
    opt("seal_net", "Net").needs("sealed"),
    flag("sealed", "Sealed"),
    opt("count", "How many").kind_(Kind::U32),
    opt("mode", "Mode").one_of("on off"),
    opt("size", "Size").checked(even).def("22"),
};
constexpr ArgSpec kRunArgs[] = {
    pos("ref", "Ref").req(),
    pos("rest", "Rest").rest(),
    opt("owner", "Owner"),
};
constexpr ArgSpec kTagArgs[] = {
    opt("name", "Names").many().split(','),
    opt("target", "Target").unless("batch"),
    flag("batch", "Batch").conflicts_with("target"),
};
constexpr CommandSpec kGroupSubs[] = {cmd("one", "First").runs(nullptr), cmd("two", "Second").runs(nullptr)};
constexpr ArgSpec kSwitchArgs[] = {flag("core", "Core").short_('c')};
constexpr CommandSpec kSwitchSubs[] = {cmd("apply", "Apply")};

constexpr CommandSpec kSubs[] = {
    cmd("put", "Put a thing").with(kPutArgs),
    cmd("run", "Run").with(kRunArgs),
    cmd("tag", "Tag").with(kTagArgs),
    cmd("group", "Group").required_subs(kGroupSubs),
    cmd("switch", "Switch").with(kSwitchArgs).optional_subs(kSwitchSubs).subs_declared_first().exclusive_args(),
    cmd("secret", "Secret").hide().visible_alias("hush"),
};
constexpr ArgSpec kRootArgs[] = {flag("json", "JSON out").global_()};
constexpr CommandSpec kRoot = cmd("tool", "A tool").versioned("1.2.3").with(kRootArgs).optional_subs(kSubs);

std::expected<Matches, ParseError> run(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/tool");
  return parse(kRoot, words);
}

std::string error_of(std::vector<std::string> words) {
  auto r = run(std::move(words));
  if (r) return "<parsed>";
  return r.error().text.plain();
}

constexpr std::string_view kTail = "\n\nFor more information, try '--help'.\n";

struct ErrorCase {
  std::vector<std::string> words;
  std::string expected;  // without the help hint
};

TEST(Argparse, UsageErrorsCarryTheExactText) {
  const ErrorCase cases[] = {
      {{"--x"}, "error: unexpected argument '--x' found\n\nUsage: tool [OPTIONS] [COMMAND]"},
      {{"-x"}, "error: unexpected argument '-x' found\n\nUsage: tool [OPTIONS] [COMMAND]"},
      {{"pot"}, "error: unrecognized subcommand 'pot'\n\n  tip: a similar subcommand exists: 'put'\n\n"
               "Usage: tool [OPTIONS] [COMMAND]"},
      {{"zzz"}, "error: unrecognized subcommand 'zzz'\n\nUsage: tool [OPTIONS] [COMMAND]"},
      {{"put"}, "error: the following required arguments were not provided:\n  <TARGET>\n\nUsage: tool put <TARGET>"},
      {{"put", "a", "b"}, "error: unexpected argument 'b' found\n\nUsage: tool put [OPTIONS] <TARGET>"},
      {{"put", "a", "--fas"}, "error: unexpected argument '--fas' found\n\n  tip: a similar argument exists: "
                              "'--fast'\n\nUsage: tool put --fast <TARGET>"},
      {{"put", "a", "--bogus"}, "error: unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, "
                                "use '-- --bogus'\n\nUsage: tool put <TARGET>"},
      {{"--fast", "put", "a"}, "error: unexpected argument '--fast' found\n\n  tip: 'put --fast' exists\n\n"
                               "Usage: tool [OPTIONS] [COMMAND]"},
      {{"put", "a", "--fast", "--gentle"}, "error: the argument '--fast' cannot be used with '--slow'\n\n"
                                           "Usage: tool put --fast <TARGET>"},
      {{"put", "a", "--from", "x", "--from", "y"}, "error: the argument '--from <FROM>' cannot be used multiple "
                                                  "times\n\nUsage: tool put [OPTIONS] <TARGET>"},
      {{"put", "a", "--seal-net", "n"}, "error: the following required arguments were not provided:\n  --sealed\n\n"
                                        "Usage: tool put --sealed --seal-net <SEAL_NET> <TARGET>"},
      {{"put", "a", "--count", "4294967296"}, "error: invalid value '4294967296' for '--count <COUNT>': 4294967296 "
                                              "is not in 0..=4294967295"},
      {{"put", "a", "--count=-1"}, "error: invalid value '-1' for '--count <COUNT>': -1 is not in 0..=4294967295"},
      {{"put", "a", "--count", "x1"}, "error: invalid value 'x1' for '--count <COUNT>': invalid digit found in "
                                      "string"},
      {{"put", "a", "--mode", "of"}, "error: invalid value 'of' for '--mode <MODE>'\n  [possible values: on, off]\n\n"
                                     "  tip: a similar value exists: 'off'"},
      {{"put", "a", "--size", "abc"}, "error: invalid value 'abc' for '--size <SIZE>': odd length"},
      {{"put", "a", "--from"}, "error: a value is required for '--from <FROM>' but none was supplied"},
      {{"put", "a", "--from", "--fast"}, "error: a value is required for '--from <FROM>' but none was supplied"},
      {{"put", "a", "--fast=1"}, "error: unexpected value '1' for '--fast' found; no more were expected\n\n"
                                 "Usage: tool put --fast <TARGET>"},
      {{"tag"}, "error: the following required arguments were not provided:\n  --target <TARGET>\n\n"
                "Usage: tool tag --target <TARGET>"},
      {{"tag", "--batch", "--target", "t"}, "error: the argument '--batch' cannot be used with '--target <TARGET>'\n\n"
                                            "Usage: tool tag --batch"},
      {{"group", "--json"}, "error: 'tool group' requires a subcommand but one was not provided\n"
                            "  [subcommands: one, two, help]\n\nUsage: tool group [OPTIONS] <COMMAND>"},
      {{"switch", "-c", "apply"}, "error: the subcommand 'apply' cannot be used with '--core'\n\n"
                                  "Usage: tool switch [OPTIONS]\n       tool switch <COMMAND>"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'\n\nUsage: tool [OPTIONS] [COMMAND]"},
      {{"--", "put"}, "error: unexpected argument 'put' found\n\n  tip: subcommand 'put' exists; to use it, remove "
                      "the '--' before it\n\nUsage: tool [OPTIONS] [COMMAND]"},
      {{"--json", "--json"}, "error: the argument '--json' cannot be used multiple times\n\n"
                             "Usage: tool [OPTIONS] [COMMAND]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(error_of(c.words), c.expected + std::string(kTail)) << joined;
  }
}

TEST(Argparse, UsageErrorsExitTwoAndHelpZero) {
  EXPECT_EQ(run({"--x"}).error().exit_code(), 2);
  EXPECT_EQ(run({"--x"}).error().outcome, Outcome::Usage);
  EXPECT_EQ(run({"-h"}).error().outcome, Outcome::Help);
  EXPECT_EQ(run({"-h"}).error().exit_code(), 0);
  EXPECT_EQ(run({"group"}).error().outcome, Outcome::HelpOnMissing);
  EXPECT_EQ(run({"-V"}).error().text.plain(), "tool 1.2.3\n");
  EXPECT_EQ(run({"put", "-V"}).error().outcome, Outcome::Usage);
}

TEST(Argparse, HelpSubcommandEqualsLongHelpFlag) {
  auto via_help = run({"help", "put"});
  auto via_flag = run({"put", "--help"});
  ASSERT_FALSE(via_help);
  ASSERT_FALSE(via_flag);
  EXPECT_EQ(via_help.error().text.plain(), via_flag.error().text.plain());
  EXPECT_EQ(via_help.error().outcome, Outcome::Help);
}

TEST(Argparse, MatchesCarryValuesDefaultsAndGlobals) {
  auto m = run({"put", "--from", "me", "dest", "--slow", "--json"});
  ASSERT_TRUE(m) << m.error().text.plain();
  EXPECT_TRUE(m->flag("json"));  // a global given below counts at the top too
  const auto* put = m->sub();
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->spec().name, "put");
  EXPECT_EQ(put->text("target"), "dest");
  EXPECT_EQ(put->text("from"), "me");
  EXPECT_TRUE(put->flag("slow"));  // given through its hidden alias
  EXPECT_FALSE(put->flag("fast"));
  EXPECT_EQ(put->text("size"), "22");
  EXPECT_FALSE(put->given("size"));
  EXPECT_FALSE(put->text("mode"));

  auto g = run({"--json", "put", "x"});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->sub()->flag("json"));
}

TEST(Argparse, TrailingPositionalTakesTheRestOfTheLine) {
  auto a = run({"run", "r", "--owner", "o", "go", "now"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sub()->text("owner"), "o");
  EXPECT_EQ(a->sub()->texts("rest"), (std::vector<std::string_view>{"go", "now"}));
  auto b = run({"run", "r", "go", "--owner", "o", "-x"});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->sub()->text("owner"));
  EXPECT_EQ(b->sub()->texts("rest"), (std::vector<std::string_view>{"go", "--owner", "o", "-x"}));
}

TEST(Argparse, RepeatableOptionsSplitAtTheDelimiter) {
  auto m = run({"tag", "--name", "a,b", "--batch", "--name", "c"});
  ASSERT_TRUE(m) << m.error().text.plain();
  EXPECT_EQ(m->sub()->texts("name"), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Argparse, SubcommandWordsAndAliases) {
  auto hidden = run({"hush"});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->sub()->spec().name, "secret");
  auto sw = run({"switch", "apply"});
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->sub()->sub()->spec().name, "apply");
  auto cluster = run({"switch", "-c"});
  ASSERT_TRUE(cluster);
  EXPECT_TRUE(cluster->sub()->flag("core"));
  auto value_not_sub = run({"put", "--from", "put", "x"});
  ASSERT_TRUE(value_not_sub);
  EXPECT_EQ(value_not_sub->sub()->text("from"), "put");
}

TEST(Argparse, HelpListsCommandsArgumentsAndOptions) {
  auto h = run({"put", "-h"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text.plain(),
            "Put a thing\n"
            "\n"
            "Usage: tool put [OPTIONS] <TARGET>\n"
            "\n"
            "Arguments:\n"
            "  <TARGET>  Where\n"
            "\n"
            "Options:\n"
            "      --from <FROM>          Who\n"
            "      --json                 JSON out\n"
            "      --fast                 Quick\n"
            "      --slow                 Careful\n"
            "      --seal-net <SEAL_NET>  Net\n"
            "      --sealed               Sealed\n"
            "      --count <COUNT>        How many\n"
            "      --mode <MODE>          Mode [possible values: on, off]\n"
            "      --size <SIZE>          Size [default: 22]\n"
            "  -h, --help                 Print help\n");
  auto g = run({"group", "--help"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text.plain(),
            "Group\n\nUsage: tool group [OPTIONS] <COMMAND>\n\nCommands:\n  one   First\n  two   Second\n"
            "  help  Print this message or the help of the given subcommand(s)\n\nOptions:\n"
            "      --json  JSON out\n  -h, --help  Print help\n");
}

}  // namespace
}  // namespace kiv::argparse

// The pre-checks on the raw argument list and their word tests.
#include "cli/precheck.hpp"

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

std::vector<std::string> argv(std::vector<std::string> words) {
  words.insert(words.begin(), "kiv");
  return words;
}

TEST(Precheck, WordTests) {
  EXPECT_FALSE(is_positional_word("-v"));
  EXPECT_FALSE(is_positional_word("--json"));
  EXPECT_TRUE(is_positional_word("endpoint"));
  EXPECT_FALSE(is_not_end_of_options("--"));
  EXPECT_TRUE(is_not_end_of_options("---"));
  EXPECT_TRUE(is_knock_word("knock"));
  EXPECT_FALSE(is_knock_word("Knock"));
  for (auto w : {"send", "list", "approve", "deny", "new-code", "redeem"}) EXPECT_TRUE(is_knock_action_word(w)) << w;
  EXPECT_FALSE(is_knock_action_word("approve-x"));
}

TEST(Precheck, RetiredKnockFlags) {
  EXPECT_EQ(prescan_argv_flags(argv({"knock", "send", "ep", "--mutual"})),
            "KNOCK_FLAG_RETIRED: `kiv knock send` no longer takes --mutual (retired 2026-08-04, releases#144) — say "
            "--send-receive. Nothing was done");
  EXPECT_EQ(prescan_argv_flags(argv({"knock", "ep", "--one-way"})),
            "KNOCK_FLAG_RETIRED: `kiv knock` no longer takes --one-way (retired 2026-08-04, releases#144) — say "
            "--send-only. Nothing was done");
  EXPECT_EQ(prescan_argv_flags(argv({"knock", "approve", "x", "--mutual"})),
            "KNOCK_FLAG_RETIRED: `kiv knock approve` no longer takes --mutual (retired 2026-08-04, releases#144) — "
            "an approval and a mint declare no directionality at all — accepting is your own side's act. To reach "
            "them back, knock back: `kiv knock <them> --send-receive`. Nothing was done");
  EXPECT_TRUE(prescan_argv_flags(argv({"knock", "--mutual", "--help"})));
  EXPECT_FALSE(prescan_argv_flags(argv({"knock", "ep", "--for", "--mutual"})));
  EXPECT_FALSE(prescan_argv_flags(argv({"knock", "ep", "--", "--mutual"})));
  EXPECT_FALSE(prescan_argv_flags(argv({"send", "ep", "--mutual"})));
}

TEST(Precheck, RetiredEndpointRun) {
  EXPECT_TRUE(reject_retired_verbs(argv({"endpoint", "run", "x"})));
  EXPECT_TRUE(reject_retired_verbs(argv({"--json", "endpoint", "run", "x"})));
  EXPECT_TRUE(reject_retired_verbs(argv({"endpoint", "-x", "run"})));
  EXPECT_FALSE(reject_retired_verbs(argv({"--", "endpoint", "run", "x"})));
  EXPECT_FALSE(reject_retired_verbs(argv({"endpoint", "list", "run"})));
  EXPECT_TRUE(reject_retired_verbs(argv({"endpoint", "run"}))->starts_with("ENDPOINT_RUN_RETIRED: `kiv endpoint run`"));
}

TEST(Precheck, HelpListingLinesPadToTheSharedWidth) {
  EXPECT_EQ(help_listing_lines({{"go", "Go there"}, {"endpoint", "Endpoints"}}, 8),
            "  go        Go there\n  endpoint  Endpoints\n");
  EXPECT_EQ(text_width("a—b"), 3u);
}

}  // namespace
}  // namespace kiv::cli

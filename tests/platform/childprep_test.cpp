// The checks and the environment that every spawn shares, before any fork:
// which texts are refused and why, and how additions and removals build a
// child's environment.
#include "platform/childprep.hpp"

#include <gtest/gtest.h>

namespace kiv::test {
namespace {

using Env = std::vector<std::string>;
using Vars = std::vector<childprep::EnvVar>;

TEST(ChildPrep, TextsExecWouldCutShortAreRefused) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    Vars vars;
    Env entries;
    std::optional<std::string> want;
  };
  const std::string nul("\0", 1);
  const Case cases[] = {
      {"/bin/sh", {"-c", "true"}, "/tmp", {{"A", "1"}}, {"B=2"}, std::nullopt},
      {"", {}, std::nullopt, {}, {}, "the program is empty"},
      {"/bin/s" + nul, {}, std::nullopt, {}, {}, "the program contains a NUL byte"},
      {"/bin/sh", {"ok", "a" + nul}, std::nullopt, {}, {}, "an argument contains a NUL byte"},
      {"/bin/sh", {}, "/t" + nul, {}, {}, "the working directory contains a NUL byte"},
      {"/bin/sh", {}, std::nullopt, {}, {"A=" + nul}, "an environment entry contains a NUL byte"},
      {"/bin/sh", {}, std::nullopt, {{"", "1"}}, {}, "invalid environment variable name \"\""},
      {"/bin/sh", {}, std::nullopt, {{"A=B", "1"}}, {}, "invalid environment variable name \"A=B\""},
      {"/bin/sh", {}, std::nullopt, {{"A" + nul, "1"}}, {}, "an environment variable name contains a NUL byte"},
      {"/bin/sh", {}, std::nullopt, {{"A", "x" + nul}}, {}, "the value of environment variable A contains a NUL byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(childprep::invalid_text(c.program, c.args, c.cwd, c.vars, c.entries), c.want)
        << c.want.value_or("(accepted)");
  }
}

TEST(ChildPrep, EnvironmentIsBuiltInOrder) {
  struct Case {
    const char* what;
    Env remove;
    Vars add;
    bool fold;
    Env want;
  };
  const Env base{"PATH=/bin", "Home=/h", "home=/x", "A=1"};
  const Case cases[] = {
      {"nothing changes", {}, {}, false, base},
      {"removal is exact", {"path", "A"}, {}, false, {"PATH=/bin", "Home=/h", "home=/x"}},
      {"removal folds", {"path", "HOME"}, {}, true, {"A=1"}},
      {"an addition takes its name's place", {}, {{"PATH", "/usr/bin"}}, false,
       {"PATH=/usr/bin", "Home=/h", "home=/x", "A=1"}},
      {"the later addition of a name wins", {}, {{"B", "1"}, {"A", "2"}, {"B", "3"}}, false,
       {"PATH=/bin", "Home=/h", "home=/x", "A=2", "B=3"}},
      {"a folded addition replaces every spelling", {}, {{"HOME", "/n"}}, true, {"PATH=/bin", "HOME=/n", "A=1"}},
      {"additions follow removals", {"A"}, {{"A", "back"}}, false, {"PATH=/bin", "Home=/h", "home=/x", "A=back"}},
  };
  for (const Case& c : cases) EXPECT_EQ(childprep::build_env(base, c.remove, c.add, c.fold), c.want) << c.what;
}

TEST(ChildPrep, EnvironmentNamesFoldOnlyAsciiCase) {
  EXPECT_TRUE(childprep::same_env_name("kiv_Home", "KIV_HOME", true));
  EXPECT_FALSE(childprep::same_env_name("\xc3\x89", "\xc3\xa9", true));  // É and é stay apart
}

}  // namespace
}  // namespace kiv::test

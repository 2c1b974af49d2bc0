// Home resolution over environments, and private directory creation.
#include "platform/homedir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

homedir::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct HomeCase {
  const char* what;
  std::map<std::string, std::string> env;
  std::optional<homedir::Invoker> invoker;
  std::optional<fs::path> home;
};

TEST(Homedir, ResolutionOrder) {
  homedir::Invoker alice{1000, 1000, "/home/alice"};
  const std::string bad_utf8 = "/x\xff";
  const HomeCase cases[] = {
      {"KIV_HOME wins", {{"KIV_HOME", "/k"}, {"HOME", "/h"}}, std::nullopt, "/k"},
      {"KIV_HOME relative kept as given", {{"KIV_HOME", "rel/h"}}, std::nullopt, "rel/h"},
      {"KIV_HOME empty falls through", {{"KIV_HOME", ""}, {"LOCALAPPDATA", "/l"}}, std::nullopt, "/l/kiv-core"},
      {"KIV_HOME not UTF-8 falls through",
       {{"KIV_HOME", bad_utf8}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/share/kiv-core"},
      {"LOCALAPPDATA before XDG", {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}}, std::nullopt, "/l/kiv-core"},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, std::nullopt, "/x/kiv-core"},
      {"XDG_DATA_HOME relative is ignored",
       {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/share/kiv-core"},
      {"XDG_DATA_HOME empty is ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/share/kiv-core"},
      {"HOME", {{"HOME", "/h"}}, std::nullopt, "/h/.local/share/kiv-core"},
      {"HOME empty is used as given", {{"HOME", ""}}, std::nullopt, ".local/share/kiv-core"},
      {"HOME not UTF-8 is unusable", {{"HOME", bad_utf8}}, std::nullopt, std::nullopt},
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"sudo: the invoking user's home, not root's",
       {{"HOME", "/root"}, {"XDG_DATA_HOME", "/root/x"}},
       alice,
       "/home/alice/.local/share/kiv-core"},
      {"sudo with KIV_HOME keeps KIV_HOME", {{"KIV_HOME", "/k"}, {"HOME", "/root"}}, alice, "/k"},
      {"sudo without a passwd home uses the environment",
       {{"HOME", "/h"}},
       homedir::Invoker{1000, 1000, ""},
       "/h/.local/share/kiv-core"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(homedir::home_from(env_of(c.env), c.invoker), c.home) << c.what;
  }
}

TEST(Homedir, DefaultHomeIgnoresKivHome) {
  EXPECT_EQ(homedir::default_home_from(env_of({{"KIV_HOME", "/k"}, {"HOME", "/h"}}), std::nullopt),
            fs::path("/h/.local/share/kiv-core"));
}

TEST(Homedir, NoHomeThrowsTheMessage) {
  const char* names[] = {"KIV_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "SUDO_UID", "PKEXEC_UID"};
  std::map<std::string, std::string> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved[n] = v;
    ::unsetenv(n);
  }
  std::string message;
  try {
    homedir::home();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
  EXPECT_EQ(message, "XDG_DATA_HOME or HOME must be set");
}

TEST(Homedir, CreateDirsMakesPrivateDirectories) {
  TempDir d;
  auto deep = d.path() / "a" / "b" / "c";
  ASSERT_TRUE(homedir::create_dirs(deep));
  for (auto p : {d.path() / "a", d.path() / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(homedir::create_dirs(deep));  // existing is fine
  write_file(d.path() / "f", "x");
  auto r = homedir::create_dirs(d.path() / "f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EEXIST));
  EXPECT_FALSE(homedir::create_dirs(d.path() / "f" / "g"));
}

}  // namespace
}  // namespace kiv::test

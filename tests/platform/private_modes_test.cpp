// Every file and folder the platform helpers make is the owner's alone
// (0600 files, 0700 folders), even under a umask that takes nothing away.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/fileio.hpp"
#include "platform/flock.hpp"
#include "platform/homedir.hpp"
#include "platform/process.hpp"
#include "support/modes.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(PrivateModes, HelpersMakeOwnerOnlyEntries) {
  const MakeCase cases[] = {
      {"write_file", [](const fs::path& p) { return fileio::write_file(p, "x").has_value(); }, 0600},
      {"append_file", [](const fs::path& p) { return fileio::append_file(p, "x").has_value(); }, 0600},
      {"lock file", [](const fs::path& p) { return flock::lock_path(p).has_value(); }, 0600},
      {"child log", [](const fs::path& p) { return process::open_log(p).has_value(); }, 0600},
      {"create_dir", [](const fs::path& p) { return homedir::create_dir(p).value_or(false); }, 0700},
      {"create_dirs", [](const fs::path& p) { return homedir::create_dirs(p).has_value(); }, 0700},
  };
  expect_made_modes(cases);
}

TEST(PrivateModes, CreateDirsMakesEveryMissingLevelPrivate) {
  ScopedUmask open_umask(0);
  TempDir d;
  ASSERT_TRUE(homedir::create_dirs(d.path() / "a" / "b" / "c"));
  EXPECT_EQ(loose_entries(d.path() / "a"), "");
}

TEST(PrivateModes, CreateDirSaysWhetherItMadeTheFolder) {
  TempDir d;
  EXPECT_EQ(homedir::create_dir(d.path() / "x"), true);
  EXPECT_EQ(homedir::create_dir(d.path() / "x"), false);
  write_file(d.path() / "f", "");
  auto file = homedir::create_dir(d.path() / "f");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(EEXIST));
  auto orphan = homedir::create_dir(d.path() / "no" / "x");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(ENOENT));
  EXPECT_EQ(orphan.error().text(),
            "create directory " + (d.path() / "no" / "x").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv::test

// The machine id. (Empowerments are tested in empower_test.cpp.)
#include <gtest/gtest.h>

#include "store/node/machineid.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(MachineId, HashOfTheRawId) {
  const std::string id = machineid::hash_machine_id("abc");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(machineid::hash_machine_id("  abc\n"), id);
  EXPECT_NE(machineid::hash_machine_id("abd"), id);
  // SHA-256 of "kiv-machine-id:abc".
  EXPECT_EQ(id, "6fbbe665c96a4bbf8c355f87cd523ec761fd48605d3524264c701fde5ccb2c94");
}

TEST(MachineId, SystemIdentifierWinsOverTheFile) {
  TempDir a, b;
  write_file(a.path() / "machine-id", "one");
  write_file(b.path() / "machine-id", "two");
  EXPECT_EQ(machineid::machine_id_from("guid", a.path()), machineid::machine_id_from("guid", b.path()));
  EXPECT_EQ(machineid::machine_id_from("guid", a.path()), machineid::hash_machine_id("guid"));
  fs::remove(a.path() / "machine-id");
  EXPECT_TRUE(machineid::machine_id_from("guid", a.path()));
  EXPECT_FALSE(fs::exists(a.path() / "machine-id"));  // neither read nor created
}

TEST(MachineId, FileStandsInWhenTheSystemHasNone) {
  TempDir d;
  const fs::path home = d.path() / "home";
  auto first = machineid::machine_id_from(std::nullopt, home);
  ASSERT_TRUE(first);
  auto stored = read_file(home / "machine-id");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 64u);
  EXPECT_EQ(*first, machineid::hash_machine_id(*stored));
  EXPECT_EQ(machineid::machine_id_from(std::nullopt, home), first);
  write_file(home / "machine-id", *stored + "\n");
  EXPECT_EQ(machineid::machine_id_from(std::nullopt, home), first);
  write_file(home / "machine-id", "  \n");  // blank: replaced by a new value
  auto renewed = machineid::machine_id_from(std::nullopt, home);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first);
  write_file(d.path() / "file", "x");
  EXPECT_EQ(machineid::machine_id_from(std::nullopt, d.path() / "file" / "home"), std::nullopt);
}

TEST(MachineId, ThisMachine) {
  ScopedHome home;
  auto guid = machineid::read_machine_guid();
  auto id = machineid::machine_id();
  ASSERT_TRUE(id);
  if (guid) {
    EXPECT_EQ(*id, machineid::hash_machine_id(*guid));
    EXPECT_FALSE(fs::exists(home.path() / "machine-id"));
  }
}

}  // namespace
}  // namespace kiv::test

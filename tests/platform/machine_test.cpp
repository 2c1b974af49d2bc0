// The system's machine identifier: first readable, non-blank file wins.
#include "platform/machine.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv::test {
namespace {

TEST(Machine, FirstNonBlankFileWins) {
  TempDir d;
  auto a = d.path() / "a", b = d.path() / "b", missing = d.path() / "missing";
  write_file(a, "  \n");
  write_file(b, " 0123abcd\n");
  EXPECT_EQ(machine::read_machine_id_from({missing, a, b}), "0123abcd");
  EXPECT_EQ(machine::read_machine_id_from({missing, a}), std::nullopt);
  EXPECT_EQ(machine::machine_id_files(),
            (std::vector<std::filesystem::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
}

}  // namespace
}  // namespace kiv::test

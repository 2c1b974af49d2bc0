// The inbound firewall rule: fix command, path comparison, probe, repair plan
// and the Linux host's install and check.
#include "daemon/firewall.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kiv::firewall {
namespace {

constexpr std::string_view kExe = "c:/program files/kiv/kiv.exe";

TEST(Firewall, FixCommandNamesTheRuleAndTheProgram) {
  EXPECT_EQ(fix_command("C:\\kiv\\kiv.exe"),
            "netsh advfirewall firewall delete rule name=\"kiv-core inbound UDP\" & netsh advfirewall firewall add "
            "rule name=\"kiv-core inbound UDP\" dir=in action=allow protocol=UDP program=\"C:\\kiv\\kiv.exe\"   "
            "(run elevated)");
}

TEST(Firewall, ProbeJudgesTheListing) {
  EXPECT_TRUE(std::holds_alternative<verdict::Unknown>(probe_rule(shown::NotRun{}, kExe)));
  auto missing = probe_rule(shown::Absent{}, kExe);
  ASSERT_TRUE(std::holds_alternative<verdict::Missing>(missing));
  EXPECT_EQ(std::get<verdict::Missing>(missing).fix, fix_command(kExe));
  // Case, separators, blanks and the verbatim prefix do not matter.
  EXPECT_TRUE(std::holds_alternative<verdict::Ok>(probe_rule(shown::Listed{{" C:\\Program Files\\Kiv\\KIV.EXE "}}, kExe)));
  EXPECT_TRUE(std::holds_alternative<verdict::Ok>(
      probe_rule(shown::Listed{{"C:\\Program Files\\Kiv\\kiv.exe"}}, "\\\\?\\C:\\Program Files\\Kiv\\kiv.exe")));
  // Any listed program may match; a mismatch names the first one.
  EXPECT_TRUE(std::holds_alternative<verdict::Ok>(probe_rule(shown::Listed{{"d:\\other.exe", std::string(kExe)}}, kExe)));
  auto mismatch = probe_rule(shown::Listed{{"d:\\old.exe", "e:\\older.exe"}}, kExe);
  ASSERT_TRUE(std::holds_alternative<verdict::PathMismatch>(mismatch));
  EXPECT_EQ(std::get<verdict::PathMismatch>(mismatch).rule, "d:\\old.exe");
  EXPECT_EQ(std::get<verdict::PathMismatch>(mismatch).running, kExe);
  EXPECT_TRUE(std::holds_alternative<verdict::Unknown>(probe_rule(shown::Listed{{}}, kExe)));
}

TEST(Firewall, RepairPlanNeedsElevation) {
  EXPECT_TRUE(std::holds_alternative<plan::Nothing>(plan_repair(shown::NotRun{}, kExe, true)));
  EXPECT_TRUE(std::holds_alternative<plan::Create>(plan_repair(shown::Absent{}, kExe, true)));
  auto repoint = plan_repair(shown::Listed{{"d:\\old.exe"}}, kExe, true);
  ASSERT_TRUE(std::holds_alternative<plan::Repoint>(repoint));
  EXPECT_EQ(std::get<plan::Repoint>(repoint).previous, "d:\\old.exe");
  auto denied = plan_repair(shown::Absent{}, kExe, false);
  ASSERT_TRUE(std::holds_alternative<plan::NotElevated>(denied));
  EXPECT_TRUE(std::holds_alternative<verdict::Missing>(std::get<plan::NotElevated>(denied).verdict));
}

TEST(Firewall, LinuxHostNeedsNoRuleAndTheOptOutStillGates) {
  unsetenv("KIV_INSTALL_NO_FIREWALL");
  EXPECT_TRUE(std::holds_alternative<outcome::Unchanged>(install_firewall_rule("/usr/bin/kiv")));
  EXPECT_TRUE(std::holds_alternative<verdict::Ok>(ensure_inbound_rule("/usr/bin/kiv")));
  setenv("KIV_INSTALL_NO_FIREWALL", "", 1);
  EXPECT_TRUE(std::holds_alternative<outcome::Gated>(install_firewall_rule("/usr/bin/kiv")));
  unsetenv("KIV_INSTALL_NO_FIREWALL");
}

}  // namespace
}  // namespace kiv::firewall

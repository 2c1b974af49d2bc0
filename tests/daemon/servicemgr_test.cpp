// The systemd user manager seam, against stand-in systemctl programs.
#include "daemon/lifecycle/servicemgr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace kiv::test {
namespace {

// A systemctl stand-in: `show` prints `show_output` and exits `show_code`;
// start and stop fail with a message.
std::filesystem::path fake_systemctl(const TempDir& dir, const std::string& show_output, int show_code) {
  auto path = dir.path() / "systemctl";
  write_file(path,
             "#!/bin/sh\n"
             "case \"$2\" in\n"
             "  show) printf '" +
                 show_output + "'; exit " + std::to_string(show_code) +
                 ";;\n"
                 "  *) echo \"Failed to $2 unit: Access denied\" >&2; exit 1;;\n"
                 "esac\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ServiceManager, ReadsTheUnitState) {
  auto s = daemon::parse_unit_state("LoadState=loaded\nActiveState=active\n");
  EXPECT_TRUE(s.answered);
  EXPECT_EQ(s.load_state, "loaded");
  EXPECT_EQ(s.active_state, "active");
  EXPECT_EQ(daemon::parse_unit_state("junk\nActiveState=inactive").active_state, "inactive");
}

TEST(ServiceManager, InstalledAndActiveUnitIsAConflict) {
  TempDir dir;
  auto m = daemon::systemd_user_manager(fake_systemctl(dir, "LoadState=loaded\\nActiveState=active\\n", 0));
  EXPECT_TRUE(m->installed());
  EXPECT_TRUE(m->active());
  EXPECT_EQ(daemon::managed_service_conflict(*m), "systemd");
  auto started = m->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "systemctl --user start kiv-core.service failed (exit code 1): Failed to start unit: Access denied");
}

TEST(ServiceManager, MissingUnitIsNotInstalled) {
  TempDir dir;
  auto m = daemon::systemd_user_manager(fake_systemctl(dir, "LoadState=not-found\\nActiveState=inactive\\n", 0));
  EXPECT_FALSE(m->installed());
  EXPECT_FALSE(m->active());
  EXPECT_EQ(daemon::managed_service_conflict(*m), std::nullopt);
  EXPECT_EQ(m->logon_status(), std::nullopt);
}

TEST(ServiceManager, SilentManagerIsUnavailable) {
  TempDir dir;
  std::vector<std::unique_ptr<daemon::ServiceManager>> managers;
  managers.push_back(daemon::systemd_user_manager(fake_systemctl(dir, "", 1)));
  managers.push_back(daemon::systemd_user_manager(std::nullopt));
  for (auto& m : managers) {
    EXPECT_FALSE(m->installed());
    EXPECT_FALSE(m->active());
    EXPECT_EQ(m->logon_status(), "service manager unavailable (systemctl --user does not answer)");
    EXPECT_FALSE(m->stop());
  }
}

}  // namespace
}  // namespace kiv::test

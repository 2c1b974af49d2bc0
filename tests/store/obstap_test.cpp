// Observation taps: line formats, the size cap and the byte-tap switch.
#include "store/mechanics/obstap.hpp"

#include <gtest/gtest.h>

#include "platform/test_child.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(ObsTap, ByteLine) {
  TempDir d;
  const auto dir = d.path() / "logs" / "obs";
  obstap::tap_bytes_in(dir, 7, "raw", "\x1b[A");
  auto text = read_file(dir / "tap-7-raw.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("t=")) << *text;
  EXPECT_TRUE(text->ends_with(" n=3 1b5b41\n")) << *text;
  obstap::tap_bytes_in(dir, 7, "raw", "");
  EXPECT_TRUE(read_file(dir / "tap-7-raw.log")->ends_with(" n=0 \n"));
}

TEST(ObsTap, TextLineWritesWithoutTheSwitch) {
  ScopedHome home;
  ScopedEnv off("KIV_OBS_BYTE_TAP", std::nullopt);
  obstap::tap_text("rc-establish.log", "dialled");
  auto text = read_file(home.path() / "logs/obs/rc-establish.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("t=")) << *text;
  EXPECT_TRUE(text->ends_with(" dialled\n")) << *text;
  obstap::tap_text("../escape.log", "x");  // names are one component
  EXPECT_FALSE(fs::exists(home.path() / "logs/escape.log"));
}

TEST(ObsTap, SizeCap) {
  TempDir d;
  const auto full = d.path() / "tap-1-raw.log";
  const auto over = d.path() / "tap-2-raw.log";
  write_file(full, "");
  write_file(over, "");
  fs::resize_file(full, obstap::kCapBytes);
  fs::resize_file(over, obstap::kCapBytes + 1);
  EXPECT_FALSE(obstap::over_cap(full));
  EXPECT_TRUE(obstap::over_cap(over));
  EXPECT_FALSE(obstap::over_cap(d.path() / "missing"));
  obstap::tap_bytes_in(d.path(), 1, "raw", "a");
  obstap::tap_bytes_in(d.path(), 2, "raw", "a");
  EXPECT_GT(fs::file_size(full), obstap::kCapBytes);
  EXPECT_EQ(fs::file_size(over), obstap::kCapBytes + 1);
}

// Child role "tap": taps three bytes through the switch-dependent path.
TEST(ObsTapChild, Tap) {
  if (child_role() != "tap") GTEST_SKIP() << "child role only";
  obstap::tap_bytes(9, "frame", "abc");
}

TEST(ObsTap, SwitchIsPresenceOfTheVariable) {
  for (bool on : {true, false}) {
    TempDir d;
    std::map<std::string, std::string> env{{"KIV_TEST_CHILD", "tap"}, {"KIV_HOME", d.path().string()}};
    if (on) env["KIV_OBS_BYTE_TAP"] = "";  // empty still counts
    std::vector<std::string> argv = self_argv("ObsTapChild.Tap");
    if (!on)
      argv = {"/usr/bin/env", "-u", "KIV_OBS_BYTE_TAP", "/proc/" + std::to_string(::getpid()) + "/exe",
              "--gtest_filter=ObsTapChild.Tap"};
    Child c(argv, env);
    EXPECT_EQ(c.reap(), 0);
    EXPECT_EQ(fs::exists(d.path() / "logs/obs/tap-9-frame.log"), on);
  }
}

}  // namespace
}  // namespace kiv::test

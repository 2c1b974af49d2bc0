// The program's entry: version, exit codes, a closed standard output.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv::test {
namespace {

TEST(Entry, VersionPrintsTheBuildVersion) {
  auto r = run_kiv({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "kiv 0.67.1\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, VersionRunsWhenTheStackLimitCannotBeRaised) {
  // A hard stack limit of 8 MiB: the body gets a thread with a 16 MiB stack instead.
  auto r = run({"/bin/sh", "-c", "ulimit -Ss 8192 && ulimit -Hs 8192 && exec \"$0\" --version", kiv_bin()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "kiv 0.67.1\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, ClosedStdoutPipeEndsWithZeroAndNoReport) {
  // `kiv --help | head -c0`: the reader may be gone before kiv writes.
  TempDir dir;
  auto err = (dir.path() / "err").string();
  for (int i = 0; i < 20; ++i) {
    auto r = run({"/bin/bash", "-c", "\"$0\" --help 2>\"$1\" | head -c0; echo ${PIPESTATUS[0]}", kiv_bin(), err});
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(read_file(err).value_or("?"), "");
  }
}

}  // namespace
}  // namespace kiv::test

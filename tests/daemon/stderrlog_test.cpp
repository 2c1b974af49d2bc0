#include "daemon/stderrlog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::stderrlog {
namespace {

namespace fs = std::filesystem;

// Runs `body` with descriptor 2 as it is now restored afterwards, so a test
// can let persist_stderr take it over.
template <typename F>
void keeping_stderr(F body) {
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

std::string header_line(std::string_view role, std::uint64_t generation) {
  return stderr_header(role, generation) + "\n";
}

TEST(StderrLog, HeaderNamesRoleGenerationAndPid) {
  EXPECT_EQ(stderr_header("broker", 0),
            "=== kiv broker stderr — generation 0 — pid " + std::to_string(::getpid()) + " ===");
  EXPECT_EQ(stderr_header("brain", 7),
            "=== kiv brain stderr — generation 7 — pid " + std::to_string(::getpid()) + " ===");
}

TEST(StderrLog, FirstStartCreatesLogsAndRedirects) {
  test::TempDir home;
  keeping_stderr([&] {
    auto p = persist_stderr_at(home.path(), "broker", 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, home.path() / "logs" / "daemon.stderr.log");
    emit::emit_line("AFTER: into the log");
  });
  EXPECT_EQ(test::read_file(log_path(home.path())), header_line("broker", 0) + "AFTER: into the log\n");
}

TEST(StderrLog, RotatesAtFiveMiBKeepingOneCopy) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{kRotateAtBytes - 1, false}, Case{kRotateAtBytes, true}}) {
    SCOPED_TRACE(c.size);
    test::TempDir home;
    fs::create_directories(logs_dir(home.path()));
    const std::string old(c.size, 'o');
    test::write_file(log_path(home.path()), old);
    keeping_stderr([&] { ASSERT_TRUE(persist_stderr_at(home.path(), "brain", 3)); });
    auto live = test::read_file(log_path(home.path()));
    auto copy = test::read_file(logs_dir(home.path()) / "daemon.stderr.log.1");
    if (c.rotated) {
      EXPECT_EQ(live, header_line("brain", 3));
      EXPECT_EQ(copy, old);
    } else {
      EXPECT_EQ(live, old + header_line("brain", 3));
      EXPECT_FALSE(copy);
    }
  }
}

TEST(StderrLog, TwoRotationsLeaveOneCopy) {
  test::TempDir home;
  const fs::path dir = logs_dir(home.path());
  fs::create_directories(dir);
  test::write_file(dir / "daemon.stderr.log", "first");
  rotate_log(dir, kFilesKept);
  test::write_file(dir / "daemon.stderr.log", "second");
  rotate_log(dir, kFilesKept);
  EXPECT_EQ(test::read_file(dir / "daemon.stderr.log.1"), "second");
  EXPECT_FALSE(fs::exists(dir / "daemon.stderr.log"));
  EXPECT_FALSE(fs::exists(dir / "daemon.stderr.log.2"));
}

TEST(StderrLog, RotationKeepingThreeShiftsCopies) {
  test::TempDir home;
  const fs::path dir = home.path();
  test::write_file(dir / "daemon.stderr.log", "live");
  test::write_file(dir / "daemon.stderr.log.1", "one");
  test::write_file(dir / "daemon.stderr.log.2", "two");
  rotate_log(dir, 3);
  EXPECT_EQ(test::read_file(dir / "daemon.stderr.log.1"), "live");
  EXPECT_EQ(test::read_file(dir / "daemon.stderr.log.2"), "one");
  EXPECT_FALSE(fs::exists(dir / "daemon.stderr.log"));
}

TEST(StderrLog, UnopenableLogIsSkippedWithANotice) {
  test::TempDir home;
  fs::create_directories(log_path(home.path()));  // a directory where the file belongs
  emit::Capture cap;
  keeping_stderr([&] { EXPECT_FALSE(persist_stderr_at(home.path(), "broker", 0)); });
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0],
            "STDERR_PERSIST_SKIP: could not open " + log_path(home.path()).string() + ": Is a directory (os error 21)");
}

TEST(StderrLog, UncreatableLogsDirIsSkippedWithANotice) {
  test::TempDir home;
  test::write_file(logs_dir(home.path()), "a file where the directory belongs");
  emit::Capture cap;
  keeping_stderr([&] { EXPECT_FALSE(persist_stderr_at(home.path(), "broker", 0)); });
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0],
            "STDERR_PERSIST_SKIP: could not create " + logs_dir(home.path()).string() + ": File exists (os error 17)");
}

}  // namespace
}  // namespace kiv::stderrlog

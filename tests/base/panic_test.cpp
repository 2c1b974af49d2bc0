// The panic policy: which messages count as a broken pipe, and the exit code
// and report of a panic on any thread.
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/out.hpp"

namespace kiv::panic {
namespace {

TEST(Panic, BrokenPipeMessages) {
  struct Case {
    const char* message;
    bool broken;
  };
  const Case cases[] = {
      {"failed printing to stdout: Broken pipe (os error 32)", true},
      {"Failed printing to stdout: Broken pipe", true},
      {"failed printing to stderr: The pipe is being closed. (os error 232)", true},
      {"FAILED PRINTING TO STDOUT: OS ERROR 32", true},
      {"failed printing to stdout: os error 5", false},
      {"broken pipe", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_broken_pipe_panic(c.message), c.broken) << c.message;
}

TEST(PanicDeathTest, OrdinaryPanicReportsAndExits101) {
  EXPECT_EXIT(run_guarded("kiv-cli", []() -> int { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "thread 'kiv-cli' panicked:\nboom");
}

TEST(PanicDeathTest, BrokenPipePanicExitsZeroSilently) {
  EXPECT_EXIT(run_guarded("kiv-cli",
                          []() -> int { throw std::runtime_error("failed printing to stdout: Broken pipe (os error 32)"); }),
              ::testing::ExitedWithCode(0), "^$");
}

TEST(PanicDeathTest, PanicOnAnotherThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_hook();
        std::thread([] { throw std::runtime_error("worker fault"); }).join();
      },
      ::testing::ExitedWithCode(101), "panicked:\nworker fault");
}

TEST(PanicDeathTest, NonStringPayloadHasEmptyMessage) {
  EXPECT_EXIT(run_guarded("kiv-cli", []() -> int { throw 42; }), ::testing::ExitedWithCode(101), "panicked");
}

TEST(PanicDeathTest, BodyResultIsReturned) { EXPECT_EQ(run_guarded("t", [] { return 2; }), 2); }

}  // namespace
}  // namespace kiv::panic

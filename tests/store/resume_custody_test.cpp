#include "store/endpoint/resume_custody.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/proc.hpp"
#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using Outcome = resume_custody::Check::Outcome;

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

TEST(ResumeCustody, HeldWhileTheSameProcessRuns) {
  TempDir tmp;
  ASSERT_TRUE(resume_custody::take_resume_custody(tmp.path(), self()));
  EXPECT_EQ(resume_custody::check_resume_custody(tmp.path()), (resume_custody::Check{Outcome::Alive, self()}));
  EXPECT_TRUE(resume_custody::resume_custody_held(tmp.path()));
}

TEST(ResumeCustody, AnotherCreationTimeEndsIt) {
  TempDir tmp;
  const auto started = proc::creation_time(self());
  ASSERT_TRUE(started);
  ASSERT_TRUE(resume_custody::write_resume_custody(tmp.path(), {self(), *started + 1, false}));
  EXPECT_FALSE(resume_custody::resume_custody_held(tmp.path()));
  EXPECT_FALSE(fs::exists(resume_custody::resume_custody_path(tmp.path())));
}

TEST(ResumeCustody, UnprovenHoldsForOneCheck) {
  TempDir tmp;
  const auto unknown = [](proc::Pid) { return proc::Identity::unknown(); };
  ASSERT_TRUE(resume_custody::write_resume_custody(tmp.path(), {77, 5, false}));
  EXPECT_EQ(resume_custody::check_resume_custody(tmp.path(), unknown), (resume_custody::Check{Outcome::Deferred, 77}));
  EXPECT_EQ(read_file(resume_custody::resume_custody_path(tmp.path())),
            R"({"pid":77,"started_at":5,"deferred_unproven":true})");
  EXPECT_EQ(resume_custody::check_resume_custody(tmp.path(), unknown).outcome, Outcome::Cleared);
  EXPECT_FALSE(fs::exists(resume_custody::resume_custody_path(tmp.path())));
}

TEST(ResumeCustody, BadOrStrayFiles) {
  TempDir tmp;
  const auto path = resume_custody::resume_custody_path(tmp.path());
  write_file(path, R"({"pid":1,"started_at":2})");  // no deferred_unproven: false
  EXPECT_EQ(resume_custody::check_resume_custody(tmp.path(), [](proc::Pid) { return proc::Identity::unknown(); }),
            (resume_custody::Check{Outcome::Deferred, 1}));
  write_file(path, "{}");
  EXPECT_EQ(resume_custody::check_resume_custody(tmp.path()).outcome, Outcome::Cleared);
  EXPECT_FALSE(fs::exists(path));
  write_file(tmp.path() / "resume.pid", "123");
  EXPECT_EQ(resume_custody::check_resume_custody(tmp.path()).outcome, Outcome::None);
  EXPECT_FALSE(fs::exists(tmp.path() / "resume.pid"));
}

TEST(ResumeCustody, TakeWithoutAProcessClears) {
  TempDir tmp;
  write_file(tmp.path() / "resume.pid", "1");
  ASSERT_TRUE(resume_custody::take_resume_custody(tmp.path(), 0));
  EXPECT_FALSE(fs::exists(resume_custody::resume_custody_path(tmp.path())));
  EXPECT_FALSE(fs::exists(tmp.path() / "resume.pid"));
  ASSERT_TRUE(resume_custody::clear_resume_pid(tmp.path()));
}

}  // namespace
}  // namespace kiv

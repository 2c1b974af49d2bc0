// Custody records (psyche and resume) and the commune intent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "platform/proc.hpp"
#include "store/commune_intent.hpp"
#include "store/psyche_custody.hpp"
#include "store/resume_custody.hpp"
#include "store/uuid4.hpp"
#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// ---- Psyche custody ----

TEST(PsycheCustody, WriteReadClear) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "nested" / "a-psyche";
  EXPECT_FALSE(psyche_custody::read_custody(dir));
  ASSERT_TRUE(psyche_custody::write_custody(dir, "sess-1"));
  EXPECT_EQ(read_file(dir / "psyche-custody.json"), R"({"session_id":"sess-1"})");
  EXPECT_EQ(psyche_custody::read_custody(dir), "sess-1");
  ASSERT_TRUE(psyche_custody::clear_custody(dir));
  ASSERT_TRUE(psyche_custody::clear_custody(dir));  // absent is fine
  EXPECT_FALSE(psyche_custody::read_custody(dir));
}

TEST(PsycheCustody, TrimmedAndBlank) {
  TempDir tmp;
  write_file(tmp.path() / "psyche-custody.json", R"({"session_id":"  sess-2\n"})");
  EXPECT_EQ(psyche_custody::read_custody(tmp.path()), "sess-2");
  write_file(tmp.path() / "psyche-custody.json", R"({"session_id":"   "})");
  EXPECT_FALSE(psyche_custody::read_custody(tmp.path()));
  write_file(tmp.path() / "psyche-custody.json", R"({"session_id":"a","session_id":"b"})");
  EXPECT_FALSE(psyche_custody::read_custody(tmp.path()));
}

TEST(PsycheCustody, FindHolderAcrossPerches) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "plain-file", "x");
  fs::create_directories(root / "no-nested");
  ASSERT_TRUE(psyche_custody::write_custody(root / "a" / "nested" / "a-psyche", "  sess-a "));
  ASSERT_TRUE(psyche_custody::write_custody(root / "b" / "nested" / "b-psyche", "sess-b"));
  EXPECT_EQ(psyche_custody::find_custody_holder(root, "sess-a"), "a-psyche");
  EXPECT_EQ(psyche_custody::find_custody_holder(root, "sess-b"), "b-psyche");
  EXPECT_FALSE(psyche_custody::find_custody_holder(root, " sess-b"));
  EXPECT_FALSE(psyche_custody::find_custody_holder(root, ""));
  EXPECT_FALSE(psyche_custody::find_custody_holder(root / "missing", "sess-a"));
}

TEST(PsycheCustody, NewSessionIdsAreUuid4) {
  const auto a = psyche_custody::new_custody_session_id();
  const auto b = psyche_custody::new_custody_session_id();
  EXPECT_TRUE(uuid4::is_uuid4(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_FALSE(uuid4::is_uuid4("00000000-0000-0000-0000-000000000000"));
}

// ---- Resume custody ----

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

// ---- Commune intent ----

TEST(CommuneIntent, WriteReadClearPretty) {
  TempDir tmp;
  const commune_intent::CommuneIntent intent{"pulse", 10000, 5};
  commune_intent::write_commune_intent(tmp.path() / "perch", intent);
  EXPECT_EQ(read_file(tmp.path() / "perch" / "commune-intent.json"),
            "{\n  \"trigger\": \"pulse\",\n  \"started_ms\": 10000,\n  \"budget_secs\": 5\n}");
  EXPECT_EQ(commune_intent::read_commune_intent(tmp.path() / "perch"), intent);
  commune_intent::clear_commune_intent(tmp.path() / "perch");
  commune_intent::clear_commune_intent(tmp.path() / "perch");
  EXPECT_FALSE(commune_intent::read_commune_intent(tmp.path() / "perch"));
}

TEST(CommuneIntent, UncreatableDirectoryIsQuiet) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  commune_intent::write_commune_intent(tmp.path() / "file" / "perch", {"pulse", 1, 1});
  EXPECT_FALSE(fs::exists(tmp.path() / "file" / "perch"));
}

TEST(CommuneIntent, Expiry) {
  const commune_intent::CommuneIntent intent{"pulse", 10000, 5};
  EXPECT_FALSE(commune_intent::intent_expired(intent, 15000));
  EXPECT_TRUE(commune_intent::intent_expired(intent, 15001));
  EXPECT_FALSE(commune_intent::intent_expired(intent, 9000));
  const commune_intent::CommuneIntent forever{"pulse", 0, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_FALSE(commune_intent::intent_expired(forever, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(commune_intent::intent_unfulfilled(intent, 1'000'000, true));
  EXPECT_TRUE(commune_intent::intent_unfulfilled(intent, 1'000'000, false));
}

}  // namespace
}  // namespace kiv

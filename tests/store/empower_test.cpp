// Session empowerments: the record, grants, carrying to the next session and
// removing the other sessions'.
#include "store/node/empower.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/test_child.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace empower;

Empowerments subnets(std::vector<std::string> names) { return Empowerments{std::move(names)}; }

TEST(EmpowerRecord, DocumentFormsMatchGolden) {
  TempDir d;
  const fs::path file = d.path() / "s/empowerments.json";
  ASSERT_TRUE(save_empowerments_to(subnets({"lab", "ops"}), file));
  EXPECT_EQ(read_file(file), golden("empower/empowerments.json"));
  ASSERT_TRUE(save_empowerments_to(Empowerments{}, file));
  EXPECT_EQ(read_file(file), golden("empower/empty.json"));
}

TEST(EmpowerRecord, LoadingTexts) {
  TempDir d;
  const fs::path file = d.path() / "empowerments.json";
  const std::pair<std::string, Empowerments> cases[] = {
      {R"({"subnets":["a","b"]})", subnets({"a", "b"})},
      {R"({"other":1})", Empowerments{}},
      {R"({"subnets":["a"],"subnets":["b"]})", Empowerments{}},
      {R"({"subnets":"a"})", Empowerments{}},
      {"{", Empowerments{}},
  };
  for (const auto& [text, want] : cases) {
    write_file(file, text);
    EXPECT_EQ(load_empowerments_from(file), want) << text;
  }
  EXPECT_EQ(load_empowerments_from(d.path() / "missing"), Empowerments{});
}

TEST(EmpowerGrant, TwiceLeavesOneEntryAndStillWrites) {
  ScopedHome home;
  ASSERT_TRUE(grant_session_empowerment("a/b\\c:d", "lab"));
  const fs::path file = home.path() / "sessions/a_b_c_d/empowerments.json";
  write_file(file, R"({"subnets":["lab"],"x":1})");
  ASSERT_TRUE(grant_session_empowerment("a/b\\c:d", "lab"));
  EXPECT_EQ(read_file(file), "{\n  \"subnets\": [\n    \"lab\"\n  ]\n}");
  ASSERT_TRUE(grant_session_empowerment("a/b\\c:d", "ops"));
  EXPECT_EQ(load_empowerments("a/b\\c:d"), subnets({"lab", "ops"}));
  EXPECT_TRUE(has_subnet(load_empowerments("a/b\\c:d"), "ops"));
  EXPECT_FALSE(has_subnet(load_empowerments("a/b\\c:d"), "OPS"));
}

// Regression: "", "." and ".." named the sessions directory or its parent,
// and perch's stand-in names ("_", "__") belong to other ids.
TEST(EmpowerIds, DotAndEmptyIdsNameNoRecord) {
  ScopedHome home;
  ASSERT_TRUE(grant_session_empowerment("_", "lab"));
  ASSERT_TRUE(grant_session_empowerment("__", "lab"));
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(empowerments_file(id), std::nullopt) << id;
    EXPECT_EQ(load_empowerments(id), Empowerments{}) << id;
    auto granted = grant_session_empowerment(id, "ops");
    ASSERT_FALSE(granted) << id;
    EXPECT_EQ(granted.error().text(),
              "empowerments of session '" + std::string(id) + "': the id names no session directory");
    EXPECT_FALSE(save_empowerments(subnets({"ops"}), id));
    EXPECT_TRUE(remove_session_empowerments(id));  // holds nothing
  }
  EXPECT_EQ(load_empowerments("_"), subnets({"lab"}));
  EXPECT_EQ(load_empowerments("__"), subnets({"lab"}));
  EXPECT_FALSE(fs::exists(home.path() / "sessions/empowerments.json"));
  EXPECT_FALSE(fs::exists(home.path() / "empowerments.json"));
  EXPECT_TRUE(empowerments_file("..."));  // a name of its own
}

TEST(EmpowerRemove, DroppingRemovesOnlyThatSessionsFile) {
  ScopedHome home;
  ASSERT_TRUE(grant_session_empowerment("s1", "lab"));
  write_file(perch::session_dir("s1") / "other", "keep");
  EXPECT_TRUE(remove_session_empowerments("s1"));
  EXPECT_FALSE(fs::exists(perch::empowerments_path("s1")));
  EXPECT_TRUE(fs::exists(perch::session_dir("s1") / "other"));
  EXPECT_TRUE(remove_session_empowerments("s1"));
  fs::create_directories(perch::empowerments_path("dir"));  // not removable as a file
  EXPECT_FALSE(remove_session_empowerments("dir"));
}

TEST(EmpowerRevoke, KeepsTheNamedSessionAndCountsRemovals) {
  ScopedHome home;
  EXPECT_EQ(revoke_other_sessions("keep"), std::nullopt);  // no sessions directory
  for (const char* id : {"a:keep", "b", "c"}) ASSERT_TRUE(grant_session_empowerment(id, "lab"));
  fs::create_directories(perch::session_dir("empty"));
  write_file(perch::sessions_dir() / "plainfile", "x");
  EXPECT_EQ(revoke_other_sessions("a:keep"), 2u);
  EXPECT_TRUE(fs::exists(perch::empowerments_path("a:keep")));
  EXPECT_FALSE(fs::exists(perch::empowerments_path("b")));
  EXPECT_FALSE(fs::exists(perch::empowerments_path("c")));
  EXPECT_EQ(revoke_other_sessions("a:keep"), 0u);
}

// ---- Carrying ----

std::expected<void, Error> refuse_removal(const fs::path&) {
  return std::unexpected(Error{"remove", EACCES, "Permission denied"});
}

TEST(EmpowerCarry, NothingToCarry) {
  ScopedHome home;
  EXPECT_EQ(move_empowerments("old", "new"), EmpowerCarry{carry::Nothing{}});
  EXPECT_FALSE(fs::exists(perch::session_dir("new")));
  ASSERT_TRUE(grant_session_empowerment("same", "lab"));
  EXPECT_EQ(move_empowerments("same", "same"), EmpowerCarry{carry::Nothing{}});
  EXPECT_EQ(load_empowerments("same"), subnets({"lab"}));
}

TEST(EmpowerCarry, ReplacesTheDestinationsOwn) {
  ScopedHome home;
  ASSERT_TRUE(grant_session_empowerment("old", "lab"));
  ASSERT_TRUE(grant_session_empowerment("new", "ops"));
  EXPECT_EQ(move_empowerments("old", "new"), EmpowerCarry(carry::Carried{subnets({"lab"}), false}));
  EXPECT_FALSE(fs::exists(perch::empowerments_path("old")));
  EXPECT_EQ(load_empowerments("new"), subnets({"lab"}));
}

TEST(EmpowerCarry, UnremovableSourceIsEmptiedInPlace) {
  TempDir d;
  const fs::path from = d.path() / "a/empowerments.json", to = d.path() / "b/empowerments.json";
  ASSERT_TRUE(save_empowerments_to(subnets({"lab"}), from));
  EXPECT_EQ(move_empowerments_with(from, to, refuse_removal), EmpowerCarry(carry::Carried{subnets({"lab"}), true}));
  EXPECT_EQ(read_file(from), golden("empower/empty.json"));
  EXPECT_EQ(load_empowerments_from(to), subnets({"lab"}));
}

TEST(EmpowerCarry, SourceNeitherRemovedNorWritableIsStranded) {
  TempDir d;
  const fs::path from = d.path() / "a/empowerments.json", to = d.path() / "b/empowerments.json";
  ASSERT_TRUE(save_empowerments_to(subnets({"lab"}), from));
  // The removal fails and leaves a directory where the file was: the
  // emptying write fails too.
  auto stuck = [](const fs::path& p) -> std::expected<void, Error> {
    fs::remove(p);
    fs::create_directory(p);
    return refuse_removal(p);
  };
  auto out = move_empowerments_with(from, to, stuck);
  ASSERT_TRUE(std::holds_alternative<carry::Stranded>(out));
  EXPECT_EQ(std::get<carry::Stranded>(out).source, from);
  EXPECT_FALSE(std::get<carry::Stranded>(out).error.empty());
  EXPECT_FALSE(fs::exists(to));
}

TEST(EmpowerCarry, UnwritableDestinationDropsAfterRetiring) {
  TempDir d;
  const fs::path from = d.path() / "a/empowerments.json";
  write_file(d.path() / "file", "x");
  ASSERT_TRUE(save_empowerments_to(subnets({"lab"}), from));
  auto out = move_empowerments_between(from, d.path() / "file/b/empowerments.json");
  ASSERT_TRUE(std::holds_alternative<carry::Dropped>(out));
  EXPECT_FALSE(fs::exists(from));
}

TEST(EmpowerCarry, ToAnIdWithNoRecordDrops) {
  ScopedHome home;
  ASSERT_TRUE(grant_session_empowerment("old", "lab"));
  EXPECT_EQ(move_empowerments("old", ".."),
            EmpowerCarry(carry::Dropped{"empowerments of session '..': the id names no session directory"}));
  EXPECT_FALSE(fs::exists(perch::empowerments_path("old")));
  EXPECT_EQ(move_empowerments("..", "old"), EmpowerCarry{carry::Nothing{}});
}

// Child role "grant": grants KIV_TEST_GRANTS subnets named "<tag>-<n>" to
// one session once its standard input closes.
TEST(EmpowerGrantChild, Grants) {
  if (child_role() != "grant") GTEST_SKIP() << "child role only";
  say("READY");
  wait_for_stdin_eof();
  const std::string tag = std::getenv("KIV_TEST_TAG");
  const int n = std::atoi(std::getenv("KIV_TEST_GRANTS"));
  for (int i = 0; i < n; ++i) {
    auto granted = grant_session_empowerment("shared", tag + "-" + std::to_string(i));
    ASSERT_TRUE(granted) << granted.error().text();
  }
  say("DONE");
}

// Regression: grants loaded and saved without a lock lost one another's
// subnets.
TEST(EmpowerGrant, TwoProcessesGrantingAtOnceLoseNothing) {
  ScopedHome home;
  constexpr int kGrants = 200;
  std::vector<std::unique_ptr<Child>> kids;
  for (const char* tag : {"a", "b"}) {
    kids.push_back(std::make_unique<Child>(
        self_argv("EmpowerGrantChild.Grants"),
        std::map<std::string, std::string>{
            {"KIV_TEST_CHILD", "grant"}, {"KIV_TEST_TAG", tag}, {"KIV_TEST_GRANTS", std::to_string(kGrants)}}));
  }
  for (auto& k : kids) ASSERT_TRUE(k->read_until("READY"));
  for (auto& k : kids) k->close_stdin();
  for (auto& k : kids) {
    ASSERT_TRUE(k->read_until("DONE"));
    EXPECT_EQ(k->reap(), 0);
  }
  EXPECT_EQ(load_empowerments("shared").subnets.size(), 2u * kGrants);
}

TEST(EmpowerLine, Text) {
  EXPECT_EQ(empowerment_line("lab"),
            "empowered for lab via admin bring-up \xE2\x80\x94 this seat may set that subnet's control-surface modes "
            "until the session ends or the controller detaches");
}

}  // namespace
}  // namespace kiv::test

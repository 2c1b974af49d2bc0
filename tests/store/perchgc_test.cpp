#include "store/endpoint/perchgc.hpp"

#include <gtest/gtest.h>

#include "platform/flock.hpp"
#include "support/support.hpp"

namespace kiv::perchgc {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using V = GcVerdict;

// A perch root in a temporary directory, with helpers to lay out a tree.
struct Tree {
  TempDir tmp;
  fs::path root = tmp.path() / "verodi";
  Tree() { fs::create_directories(root); }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root / rel);
    return root / rel;
  }
  void file(const std::string& rel, const std::string& text = "x") const {
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, text);
  }
};

// The verdict of the entry at `rel` (relative to the root), by path.
std::optional<V> verdict_of(const GcReport& r, const fs::path& root, const std::string& rel) {
  for (const auto& e : r.entries) {
    if (e.path == root / rel) return e.verdict;
  }
  return std::nullopt;
}

TEST(PerchGc, EmptyAndMissingRoots) {
  Tree t;
  auto r = reap_residue(t.root, true);
  EXPECT_TRUE(r.root_readable);
  EXPECT_TRUE(r.entries.empty());
  auto missing = reap_residue(t.root / "none", true);
  EXPECT_FALSE(missing.root_readable);
  EXPECT_TRUE(missing.entries.empty());
}

TEST(PerchGc, VerdictsOfSinglePerches) {
  struct Case {
    const char* name;
    void (*lay)(const Tree&);
    V verdict;
  };
  const Case cases[] = {
      {"logs only", [](const Tree& t) { t.file("p/sessions.log"), t.file("p/io-events.log"); }, V::ResidueReapable},
      {"empty", [](const Tree& t) { t.dir("p"); }, V::ResidueEmpty},
      {"spool journal deep", [](const Tree& t) { t.file("p/sub/spool.db-wal"); }, V::ResidueWithSpool},
      {"record array", [](const Tree& t) { t.file("p/info.json", "[]"); }, V::OccupiedRecord},
      {"record torn", [](const Tree& t) { t.file("p/info.json", "{"); }, V::OccupiedCorruptRecord},
      {"record unreadable", [](const Tree& t) { t.dir("p/info.json"); }, V::OccupiedUnreadableRecord},
      {"record deep", [](const Tree& t) { t.file("p/sub/info.json", "not json"); }, V::OccupiedRecord},
      {"link deep",
       [](const Tree& t) {
         t.dir("p/sub");
         fs::create_directory_symlink(t.tmp.path(), t.root / "p/sub/out");
       },
       V::OccupiedReparsePoint},
      {"unlocked lock file", [](const Tree& t) { t.file("p/.info.lock", ""); }, V::ResidueReapable},
      {"file named nested", [](const Tree& t) { t.file("p/nested"); }, V::ResidueReapable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.lay(t);
    auto r = reap_residue(t.root, false);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].verdict, c.verdict);
    EXPECT_EQ(r.entries[0].id, "p");
    EXPECT_EQ(r.entries[0].depth, 0u);
    EXPECT_TRUE(report_iter_b(r).empty());
    EXPECT_TRUE(r.failures.empty());
  }
}

TEST(PerchGc, HeldLockIsAWriteInFlight) {
  Tree t;
  t.file("p/.info.lock", "");
  auto held = flock::lock_path(t.root / "p/.info.lock");
  ASSERT_TRUE(held);
  auto r = reap_residue(t.root, true);
  EXPECT_EQ(verdict_of(r, t.root, "p"), V::OccupiedWriteInFlight);
  EXPECT_TRUE(fs::exists(t.root / "p"));
}

TEST(PerchGc, FilesAndLinksUnderTheRootAreNotClassified) {
  Tree t;
  t.file("stray.txt");
  fs::create_directory_symlink(t.tmp.path(), t.root / "link");
  auto r = reap_residue(t.root, true);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(fs::exists(t.root / "stray.txt"));
}

TEST(PerchGc, ReapableWorkerGoesBeforeItsParent) {
  Tree t;
  t.file("p/nested/p-w1/io-events.log");
  t.file("p/sessions.log");
  auto r = reap_residue(t.root, true);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].id, "p-w1");
  EXPECT_EQ(r.entries[0].depth, 1u);
  EXPECT_EQ(r.entries[1].id, "p");
  auto removed = report_iter_b(r);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]->id, "p-w1");
  EXPECT_FALSE(fs::exists(t.root / "p"));
  EXPECT_TRUE(r.failures.empty());
}

TEST(PerchGc, ChildRulesAndShield) {
  Tree t;
  t.file("held/nested/held-psyche/info.json", "{}");  // a companion with a record
  t.dir("emptychild/nested/emptychild-w1");            // an empty child
  t.file("recorded/notes/info.json", "{}");            // a record in its own tree, above a reapable child
  t.file("recorded/shells/sh-0/shell.pid", "1");
  auto r = reap_residue(t.root, true);
  EXPECT_EQ(verdict_of(r, t.root, "held/nested/held-psyche"), V::OccupiedRecord);
  EXPECT_EQ(verdict_of(r, t.root, "held"), V::OccupiedChildHeld);
  EXPECT_EQ(verdict_of(r, t.root, "emptychild/nested/emptychild-w1"), V::ResidueEmpty);
  EXPECT_EQ(verdict_of(r, t.root, "emptychild"), V::OccupiedChildHeld);
  EXPECT_EQ(verdict_of(r, t.root, "recorded/shells/sh-0"), V::ShieldedByRefusedParent);
  EXPECT_EQ(verdict_of(r, t.root, "recorded"), V::OccupiedRecord);
  EXPECT_TRUE(report_iter_b(r).empty());
  EXPECT_TRUE(fs::exists(t.root / "recorded/shells/sh-0/shell.pid"));
  EXPECT_EQ(count_with_verdict(r, V::OccupiedChildHeld), 2u);
  EXPECT_EQ(report_iter_a(r).size(), 4u);
}

TEST(PerchGc, ARecordAtTheTopHidesTheChildren) {
  Tree t;
  t.file("p/info.json", "{}");
  t.file("p/nested/p-w1/io-events.log");
  auto r = reap_residue(t.root, true);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].verdict, V::OccupiedRecord);
  EXPECT_TRUE(fs::exists(t.root / "p/nested/p-w1"));
}

TEST(PerchGc, LinksInsideNestedAreNeitherChildrenNorFollowed) {
  Tree t;
  const fs::path outside = t.tmp.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "precious", "keep");
  t.file("p/sessions.log");
  t.dir("p/nested");
  fs::create_directory_symlink(outside, t.root / "p/nested/p-w1");
  auto r = reap_residue(t.root, true);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].verdict, V::ResidueReapable);
  EXPECT_TRUE(r.entries[0].reaped);
  EXPECT_FALSE(fs::exists(t.root / "p"));
  EXPECT_EQ(test::read_file(outside / "precious"), "keep");
}

TEST(PerchGc, VerdictChangedBeforeRemovalIsSkipped) {
  Tree t;
  t.file("p/sessions.log");
  t.file("q/sessions.log");
  auto r = reap_residue(t.root, false);
  t.file("p/info.json", "{}");
  fs::remove_all(t.root / "q");  // vanished: passed over silently
  remove_reapable(r);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].path, t.root / "p");
  EXPECT_EQ(r.failures[0].reason, "verdict changed between classification and removal — skipped");
  EXPECT_EQ(verdict_of(r, t.root, "p"), V::ResidueReapable);
  EXPECT_TRUE(fs::exists(t.root / "p/info.json"));
}

TEST(PerchGc, RemovalNeverFollowsALinkOutOfTheTree) {
  Tree t;
  t.file("p/nested/p-w1/io-events.log");
  t.file("p/sessions.log");
  auto r = reap_residue(t.root, false);
  // The nested directory turns into a link to a look-alike outside the tree.
  const fs::path outside = t.tmp.path() / "outside";
  fs::create_directories(outside / "p-w1");
  write_file(outside / "p-w1" / "precious", "keep");
  fs::remove_all(t.root / "p/nested");
  fs::create_directory_symlink(outside, t.root / "p/nested");
  remove_reapable(r);
  EXPECT_EQ(test::read_file(outside / "p-w1" / "precious"), "keep");
  ASSERT_FALSE(r.failures.empty());
  EXPECT_EQ(r.failures[0].reason, kPathTurnedLink);
}

TEST(PerchGc, CodesAndHints) {
  EXPECT_EQ(verdict_code(V::ResidueReapable), "RESIDUE-REAPABLE");
  EXPECT_EQ(verdict_code(V::OccupiedWriteInFlight), "OCCUPIED-WRITE-IN-FLIGHT");
  EXPECT_EQ(verdict_hint(V::ResidueWithSpool),
            "holds queued mail — read it with `kiv inbox list --for <id>` before removing this directory by hand");
  EXPECT_EQ(verdict_hint(V::ResidueEmpty),
            "empty, and an empty dir is also what a bringup owns mid-create — remove it by hand only when no "
            "endpoint of that id is starting");
  EXPECT_EQ(verdict_hint(V::ShieldedByRefusedParent),
            "would qualify on its own, but an ancestor above it is refused — nothing under a refused directory is "
            "touched; resolve the parent first");
  EXPECT_EQ(verdict_hint(V::OccupiedRecord), std::nullopt);
  EXPECT_EQ(verdict_hint(V::ResidueReapable), std::nullopt);
}

}  // namespace
}  // namespace kiv::perchgc

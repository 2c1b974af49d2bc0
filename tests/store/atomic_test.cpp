// Atomic replacement: whole content, temporary names, rename retries,
// create-if-absent, and the owner-only modes of what the store writers make.
#include "store/mechanics/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "store/mechanics/docfile.hpp"
#include "store/mechanics/storedoc.hpp"
#include "store/node/visibility.hpp"
#include "support/modes.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> dir_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(Atomic, ReplacesWholeContentAndLeavesNoTemporaryFile) {
  TempDir d;
  auto target = d.path() / "doc.json";
  ASSERT_TRUE(atomic::write_atomic(target, "first"));
  ASSERT_TRUE(atomic::write_atomic_synced(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  ASSERT_TRUE(atomic::write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(dir_entries(d.path()), std::vector<fs::path>{"doc.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Atomic, MissingDirectoryFailsAtTheTemporaryFile) {
  TempDir d;
  auto r = atomic::write_atomic(d.path() / "no" / "doc", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ENOENT));
}

TEST(Atomic, TemporaryNamesCarryPidAndSequence) {
  auto a = atomic::next_seq();
  auto b = atomic::next_seq();
  EXPECT_EQ(b, a + 1);
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(atomic::temp_path("/h/identity/epoch", 0), fs::path("/h/identity/epoch.tmp." + pid + "-0"));
  EXPECT_EQ(atomic::temp_path("/h/x.json", 1), fs::path("/h/x.json.tmp." + pid + "-1"));
  EXPECT_EQ(atomic::temp_path("/h/bad\xff", 2), fs::path("/h/epoch.tmp." + pid + "-2"));
}

struct RetryCase {
  const char* what;
  std::vector<int> failures;  // errno of each failing attempt before success (0: never succeeds after them)
  bool succeeds;
  std::vector<int> pauses_ms;
  int final_errno;
};

TEST(Atomic, RenameRetries) {
  const RetryCase cases[] = {
      {"busy three times then success", {EBUSY, EBUSY, EBUSY}, true, {2, 4, 6}, 0},
      {"access denied throughout", std::vector<int>(10, EACCES), false, {2, 4, 6, 8, 10, 12, 14, 16, 18}, EACCES},
      {"other error is not retried", {EXDEV}, false, {}, EXDEV},
      {"first try works", {}, true, {}, 0},
  };
  for (const auto& c : cases) {
    size_t attempt = 0;
    std::vector<int> pauses;
    auto r = atomic::rename_with_retries(
        [&]() -> std::expected<void, atomic::Error> {
          if (attempt < c.failures.size()) return std::unexpected(platform::sys_error("rename", c.failures[attempt++]));
          ++attempt;
          return {};
        },
        [&](std::chrono::milliseconds d) { pauses.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(r.has_value(), c.succeeds) << c.what;
    EXPECT_EQ(pauses, c.pauses_ms) << c.what;
    if (!c.succeeds) {
      EXPECT_TRUE(r.error().is(c.final_errno)) << c.what;
      EXPECT_EQ(attempt, c.failures.size()) << c.what;
    }
  }
}

TEST(Atomic, FailedRenameRemovesTheTemporaryFile) {
  TempDir d;
  auto target = d.path() / "busy";
  fs::create_directories(target / "inside");  // a non-empty directory cannot be replaced by a file
  auto r = atomic::write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(dir_entries(d.path()), std::vector<fs::path>{"busy"});
}

TEST(Atomic, WriteNewNeverReplaces) {
  TempDir d;
  auto target = d.path() / "once";
  EXPECT_EQ(atomic::write_new_atomic(target, "first", true), true);
  EXPECT_EQ(atomic::write_new_atomic(target, "second", false), false);
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(dir_entries(d.path()), std::vector<fs::path>{"once"});
}

TEST(Atomic, RacingWriteNewHasOneWinner) {
  TempDir d;
  auto target = d.path() / "race";
  constexpr int kWriters = 8;
  std::vector<int> created(kWriters, 0);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] { created[i] = atomic::write_new_atomic(target, std::to_string(i), false).value(); });
    }
  }
  int winners = 0;
  for (int i = 0; i < kWriters; ++i) {
    if (created[i]) {
      ++winners;
      EXPECT_EQ(read_file(target), std::to_string(i));
    }
  }
  EXPECT_EQ(winners, 1);
}

TEST(Atomic, StoreWritersMakeOwnerOnlyEntries) {
  const MakeCase cases[] = {
      {"write_atomic", [](const fs::path& p) { return atomic::write_atomic(p, "x").has_value(); }, 0600},
      {"write_atomic_synced", [](const fs::path& p) { return atomic::write_atomic_synced(p, "x").has_value(); }, 0600},
      {"write_new_atomic", [](const fs::path& p) { return atomic::write_new_atomic(p, "x", true).value_or(false); },
       0600},
      {"write_document", [](const fs::path& p) { return storedoc::write_document(p, "x").has_value(); }, 0600},
      {"ensure_dir", [](const fs::path& p) { return docfile::ensure_dir(p).has_value(); }, 0700},
  };
  expect_made_modes(cases);
  // The document's missing folders come private too.
  ScopedUmask open_umask(0);
  TempDir d;
  ASSERT_TRUE(storedoc::write_document(d.path() / "a" / "b" / "doc.json", "x"));
  EXPECT_EQ(loose_entries(d.path() / "a"), "");
}

TEST(Atomic, AReplacedDocumentIsPrivateWhateverTheOldFileAllowed) {
  TempDir d;
  const auto target = d.path() / "doc.json";
  write_file(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  ASSERT_TRUE(atomic::write_atomic(target, "new"));
  EXPECT_EQ(mode_of(target), 0600);
}

TEST(StoreDoc, LoadSaysWhetherTheDocumentWasSetAsideAndKeepsItsBytes) {
  TempDir d;
  const auto doc = d.path() / "visibility.json";
  using Store = visibility::VisibilityStore;
  EXPECT_FALSE(storedoc::load_noting<Store>(doc).set_aside);  // missing
  Store held = visibility::empty_visibility_store();
  visibility::set_sync_subnets(held, "alice", {"s1"});
  ASSERT_TRUE(storedoc::save(held, doc));
  auto read = storedoc::load_noting<Store>(doc);
  EXPECT_FALSE(read.set_aside);
  EXPECT_EQ(read.value, held);
  for (std::string garbage : {std::string("{not json"), std::string("\xff\xfe")}) {
    write_file(doc, garbage);
    auto bad = storedoc::load_noting<Store>(doc);
    EXPECT_TRUE(bad.set_aside) << garbage;
    EXPECT_EQ(bad.value, Store{});
    EXPECT_FALSE(fs::exists(doc));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(d.path()))
      if (e.path().filename().string().starts_with("visibility.json.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << garbage;
    EXPECT_EQ(read_file(kept[0]), garbage);
    fs::remove(kept[0]);
  }
}

TEST(StoreDoc, TheDocumentLockExcludesASecondHolderUntilDropped) {
  TempDir d;
  const auto doc = d.path() / "trust" / "roster.json";
  auto held = storedoc::lock_document(doc);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->path(), d.path() / "trust" / "roster.json.lock");
  auto other = flock::LockFile::open(held->path());
  ASSERT_TRUE(other);
  auto tried = other->try_lock();
  ASSERT_FALSE(tried);
  EXPECT_TRUE(flock::held_elsewhere(tried.error()));
  held = std::unexpected(platform::Error{});
  EXPECT_TRUE(other->try_lock());
}

}  // namespace
}  // namespace kiv::test

#include "store/project/projinval.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/support.hpp"

namespace kiv::projinval {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(ProjInval, EnqueueCreatesQueueAndNamedFiles) {
  TempDir tmp;
  const fs::path queue = invalidations_path_in(tmp.path());
  EXPECT_EQ(queue, tmp.path() / "index" / "invalidations");
  ASSERT_TRUE(enqueue_invalidation_in(queue, InvalScope::endpoint("a", "/w")));
  ASSERT_TRUE(enqueue_invalidation_in(queue, InvalScope::global()));
  const auto files = files_in(queue);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex("[0-9]+-[0-9]+-[0-9]+\\.json")));
  }
  // Nothing is left beside the queue.
  EXPECT_EQ(files_in(queue.parent_path()).size(), 1u);
  EXPECT_TRUE(has_pending_invalidations(queue));
}

TEST(ProjInval, NoticeText) {
  EXPECT_EQ(scope_json(InvalScope::global()), R"({"scope":"global"})");
  EXPECT_EQ(scope_json(InvalScope::endpoint("a", std::nullopt)), R"({"scope":"endpoint","id":"a"})");
  EXPECT_EQ(scope_json(InvalScope::endpoint("a", "/w")), R"({"scope":"endpoint","id":"a","cwd":"/w"})");
}

TEST(ProjInval, DrainTakesEverythingAndDropsTheBad) {
  TempDir tmp;
  const fs::path queue = tmp.path() / "q";
  fs::create_directories(queue);
  write_file(queue / "1.json", "{}");
  write_file(queue / "2.json", R"({"scope":"Global"})");
  write_file(queue / "3.json", R"({"scope":"endpoint"})");
  write_file(queue / "4.json", R"({"scope":"endpoint","id":"e","cwd":null,"x":1})");
  write_file(queue / "5.txt", R"({"scope":"global","id":7})");
  auto drained = drain_invalidations(queue);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_TRUE(files_in(queue).empty());
  std::sort(drained.begin(), drained.end(), [](auto& a, auto& b) { return a.kind < b.kind; });
  EXPECT_EQ(drained[0], InvalScope::global());
  EXPECT_EQ(drained[1], InvalScope::endpoint("e", std::nullopt));
  EXPECT_TRUE(drain_invalidations(queue).empty());
  EXPECT_FALSE(has_pending_invalidations(queue));
}

TEST(ProjInval, MissingQueue) {
  TempDir tmp;
  EXPECT_TRUE(drain_invalidations(tmp.path() / "none").empty());
  EXPECT_FALSE(has_pending_invalidations(tmp.path() / "none"));
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

TEST(ProjInval, Fold) {
  EXPECT_TRUE(fold_invalidations({}).is_empty());
  const auto batch = fold_invalidations({InvalScope::endpoint("a", "/x"), InvalScope::endpoint("a", std::nullopt),
                                         InvalScope::endpoint("a", "/x"), InvalScope::global(),
                                         InvalScope::endpoint("b", "/y")});
  EXPECT_TRUE(batch.global);
  EXPECT_EQ(batch.ids, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(batch.cwds, (std::set<std::string>{"/x", "/y"}));
  EXPECT_FALSE(fold_invalidations({InvalScope::global()}).is_empty());
}

}  // namespace
}  // namespace kiv::projinval

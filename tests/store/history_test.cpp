#include "store/endpoint/history.hpp"

#include <gtest/gtest.h>

#include "store/endpoint/info.hpp"
#include "store/delivery/spool.hpp"
#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// ---- History and digest logs ----

TEST(History, AppendsEndWithOneLineFeed) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "perch";
  EXPECT_EQ(*history::append_history(dir, "abc"), 4u);
  EXPECT_EQ(*history::append_history(dir, "abc\n"), 4u);
  EXPECT_EQ(*history::append_history(dir, "x\ny"), 4u);
  EXPECT_EQ(read_file(dir / "history.log"), "abc\nabc\nx\ny\n");
  EXPECT_EQ(*history::append_digest(dir, "d"), 2u);
  EXPECT_EQ(read_file(dir / "digest.log"), "d\n");
}

TEST(History, DigestRecordIsOneLineOfThreeStrings) {
  TempDir tmp;
  ASSERT_TRUE(history::append_digest_record(tmp.path(), "summary", "line1\nline2", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(read_file(tmp.path() / "digest.log"),
            R"({"context_kind":"summary","body":"line1\nline2","ts":"2024-01-01T00:00:00Z"})"
            "\n");
}

TEST(History, AppendIntoAnUncreatableDirectoryFails) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(history::append_history(tmp.path() / "file" / "perch", "abc"));
}

// ---- Worker reaping ----

constexpr std::uint64_t kNow = 1'700'000'000;

struct Workers {
  TempDir tmp;
  fs::path root = tmp.path() / "verodi";
  fs::path nested = root / "boss" / "nested";

  fs::path add(const std::string& id, const std::string& started, const std::string& state = "worker") const {
    const fs::path dir = nested / id;
    fs::create_directories(dir);
    EXPECT_TRUE(info::update_info_locked(dir, info::new_info_json(id, started, 1, "", state)));
    return dir;
  }
  std::vector<std::string> reap(bool alive, std::uint64_t max_age) const {
    return history::reap_workers_in(root, "boss", alive, max_age, kNow);
  }
};

std::string ago(std::uint64_t secs) { return std::to_string(kNow - secs); }

TEST(Reap, NoNestedDirectory) {
  Workers w;
  EXPECT_TRUE(w.reap(true, 0).empty());
}

TEST(Reap, ParentAliveKeepsReadyOrMailedWorkers) {
  Workers w;
  w.add("boss-w1", ago(10));
  const auto ready = w.add("boss-w2", ago(10));
  write_file(ready / "ready", "");
  const auto mailed = w.add("boss-w3", ago(10));
  ASSERT_TRUE(spool::enqueue(mailed, "someone", "hi"));
  w.add("boss-psyche", ago(10), "live_agent");
  EXPECT_EQ(w.reap(true, 86400), std::vector<std::string>{"boss-w1"});
  EXPECT_FALSE(fs::exists(w.nested / "boss-w1"));
  EXPECT_TRUE(fs::exists(w.nested / "boss-w2"));
  EXPECT_TRUE(fs::exists(w.nested / "boss-w3"));
  EXPECT_TRUE(fs::exists(w.nested / "boss-psyche"));
}

TEST(Reap, TooOldIsReapedEvenWhenReady) {
  Workers w;
  write_file(w.add("boss-w1", ago(7200)) / "ready", "");
  EXPECT_TRUE(w.reap(true, 0).empty());
  EXPECT_EQ(w.reap(true, 3600), std::vector<std::string>{"boss-w1"});
}

TEST(Reap, OrphansGetOneMinute) {
  Workers w;
  w.add("boss-w1", ago(59));
  w.add("boss-w2", ago(60));
  w.add("boss-w3", "not a number");
  w.add("boss-w4", std::to_string(kNow + 100));  // in the future: age 0
  auto reaped = w.reap(false, 0);
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, (std::vector<std::string>{"boss-w2", "boss-w3"}));
}

TEST(Reap, UnnumberedStartNeverTooOld) {
  Workers w;
  write_file(w.add("boss-w1", "yesterday") / "ready", "");
  EXPECT_TRUE(w.reap(true, 3600).empty());
}

TEST(Reap, LinkedWorkerDirectoriesAreNeverTouched) {
  Workers w;
  const fs::path outside = w.tmp.path() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(info::update_info_locked(outside, info::new_info_json("boss-w9", ago(10), 1, "", "worker")));
  fs::create_directories(w.nested);
  fs::create_directory_symlink(outside, w.nested / "boss-w9");
  EXPECT_TRUE(w.reap(false, 0).empty());
  EXPECT_TRUE(fs::exists(outside / "info.json"));
}

TEST(Reap, AgeFloor) {
  EXPECT_EQ(history::reap_age_floor(0), 0u);
  EXPECT_EQ(history::reap_age_floor(1), 3600u);
  EXPECT_EQ(history::reap_age_floor(3600), 3600u);
  EXPECT_EQ(history::reap_age_floor(7200), 7200u);
}

}  // namespace
}  // namespace kiv

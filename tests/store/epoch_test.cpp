// The epoch counter and worker sequence numbers.
#include "store/node/epoch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/test_child.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "store/endpoint/worker_seq.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

const char* kHazard =
    " \xE2\x80\x94 counter reads 0 until the fleet-lease fast-forward repairs it (KNOWN-HAZARDS 7.60) "
    "[REQ-ROSTER-SELF-LEASE-HEAL]";

TEST(Epoch, MissingFileIsZeroAndBumpWritesOne) {
  ScopedHome home;
  emit::Capture notices;
  auto c = epoch::load_epoch();
  EXPECT_EQ(epoch::current_epoch(c), 0u);
  EXPECT_EQ(epoch::bump_epoch(c), 1u);
  EXPECT_EQ(read_file(perch::epoch_path()), "1");
  EXPECT_EQ(epoch::bump_epoch(c), 2u);
  EXPECT_EQ(epoch::load_epoch().value, 2u);
  EXPECT_EQ(notices.text(), "");
}

TEST(Epoch, FileContents) {
  TempDir d;
  const fs::path file = d.path() / "epoch";
  struct Case {
    std::string text;
    std::uint64_t value;
    std::string reason;  // empty: no notice
  };
  const Case cases[] = {
      {" 41\n", 41, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {std::string(12, '\0'), 0,
       "NUL husk (12 zero bytes) \xE2\x80\x94 a hard reset landed inside this file's rename-to-flush window"},
      {"abc", 0, "unparsable contents"},
      {"", 0, "unparsable contents"},
      {"-1", 0, "unparsable contents"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    emit::Capture notices;
    EXPECT_EQ(epoch::open_epoch_at(file).value, c.value);
    if (c.reason.empty()) {
      EXPECT_EQ(notices.text(), "");
    } else {
      EXPECT_EQ(notices.lines(),
                std::vector<std::string>{"EPOCH_DEGRADE:" + file.string() + ": " + c.reason + kHazard});
    }
    EXPECT_EQ(read_file(file), c.text);  // not rewritten
  }
}

TEST(Epoch, WitnessJumpsPastTheFleetLease) {
  TempDir d;
  epoch::EpochCounter c{d.path() / "sub" / "epoch", 10};
  emit::Capture notices;
  EXPECT_EQ(epoch::witness_epoch(c, 9), false);
  EXPECT_EQ(c.value, 10u);
  EXPECT_EQ(notices.text(), "");
  EXPECT_EQ(epoch::witness_epoch(c, 10), true);
  EXPECT_EQ(c.value, 11u);
  EXPECT_EQ(read_file(d.path() / "sub" / "epoch"), "11");
  EXPECT_EQ(notices.lines(),
            std::vector<std::string>{"EPOCH_FAST_FORWARD:10->11: our fleet-replicated roster row holds lease 10 "
                                     "\xE2\x80\x94 jumping past it so our own advertisements are admitted again "
                                     "(KNOWN-HAZARDS 7.60) [REQ-ROSTER-SELF-LEASE-HEAL]"});
}

TEST(Epoch, StopsAtTheLargestValue) {
  TempDir d;
  epoch::EpochCounter c{d.path() / "epoch", 5};
  emit::Capture notices;
  EXPECT_EQ(epoch::witness_epoch(c, UINT64_MAX), true);
  EXPECT_EQ(c.value, UINT64_MAX);
  auto r = epoch::bump_epoch(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "epoch counter overflowed u64 \xE2\x80\x94 unreachable in any real lifetime");
  EXPECT_EQ(c.value, UINT64_MAX);
}

TEST(Epoch, FailedPersistKeepsTheValue) {
  TempDir d;
  write_file(d.path() / "file", "x");
  epoch::EpochCounter c{d.path() / "file" / "epoch", 3};  // its directory cannot exist
  EXPECT_FALSE(epoch::bump_epoch(c));
  EXPECT_EQ(c.value, 3u);
  emit::Capture notices;
  EXPECT_FALSE(epoch::witness_epoch(c, 7));
  EXPECT_EQ(c.value, 3u);
  EXPECT_EQ(notices.text(), "");
}

TEST(WorkerSeq, CountsPerParent) {
  TempDir d;
  const fs::path root = d.path() / "verodi";
  EXPECT_EQ(worker_seq::next_worker_seq_in(root, "alpha"), "alpha-w1");
  EXPECT_EQ(read_file(root / "alpha/nested/.wseq"), "1");
  EXPECT_TRUE(fs::exists(root / "alpha/nested/.wseq.lock"));
  write_file(root / "alpha/nested/.wseq", "7\n");
  EXPECT_EQ(worker_seq::next_worker_seq_in(root, "alpha"), "alpha-w8");
  EXPECT_EQ(worker_seq::next_worker_seq_in(root, "beta"), "beta-w1");
  write_file(root / "alpha/nested/.wseq", "junk");
  EXPECT_EQ(worker_seq::next_worker_seq_in(root, "alpha"), "alpha-w1");
  for (const char* bad : {"../x", "a/b", "/abs", ""}) EXPECT_FALSE(worker_seq::next_worker_seq_in(root, bad)) << bad;
  EXPECT_FALSE(fs::exists(d.path() / "x"));
}

TEST(WorkerSeq, UsesThePerchRootOfTheHome) {
  ScopedHome home;
  EXPECT_EQ(worker_seq::next_worker_seq("gamma"), "gamma-w1");
  EXPECT_TRUE(fs::exists(home.path() / "verodi/gamma/nested/.wseq"));
}

// Child role "wseq": takes one worker number for KIV_TEST_PARENT under
// KIV_TEST_ROOT once its standard input closes, so that all children ask at
// the same moment.
TEST(WorkerSeqChild, Take) {
  if (child_role() != "wseq") GTEST_SKIP() << "child role only";
  say("READY");
  wait_for_stdin_eof();
  auto id = worker_seq::next_worker_seq_in(std::getenv("KIV_TEST_ROOT"), std::getenv("KIV_TEST_PARENT"));
  ASSERT_TRUE(id) << id.error().text();
  say("WSEQ=" + *id);
}

TEST(WorkerSeq, EightProcessesTakeEightConsecutiveNumbers) {
  TempDir d;
  constexpr int kProcs = 8;
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < kProcs; ++i) {
    kids.push_back(std::make_unique<Child>(
        self_argv("WorkerSeqChild.Take"),
        std::map<std::string, std::string>{
            {"KIV_TEST_CHILD", "wseq"}, {"KIV_TEST_ROOT", d.path().string()}, {"KIV_TEST_PARENT", "alpha"}}));
  }
  for (auto& k : kids) ASSERT_TRUE(k->read_until("READY"));
  for (auto& k : kids) k->close_stdin();  // all start at once
  std::set<std::string> ids;
  for (auto& k : kids) {
    auto id = k->read_until("WSEQ=");
    ASSERT_TRUE(id);
    ids.insert(*id);
    EXPECT_EQ(k->reap(), 0);
  }
  std::set<std::string> want;
  for (int n = 1; n <= kProcs; ++n) want.insert("alpha-w" + std::to_string(n));
  EXPECT_EQ(ids, want);
  EXPECT_EQ(read_file(d.path() / "alpha/nested/.wseq"), std::to_string(kProcs));
}

TEST(WorkerSeq, ThreadsTakeDistinctNumbers) {
  TempDir d;
  constexpr int kThreads = 16;
  std::vector<std::string> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { ids[i] = worker_seq::next_worker_seq_in(d.path(), "p").value(); });
    }
  }
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(read_file(d.path() / "p/nested/.wseq"), std::to_string(kThreads));
}

}  // namespace
}  // namespace kiv::test

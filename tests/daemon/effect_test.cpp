#include "daemon/effect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::effect {
namespace {

namespace fs = std::filesystem;

// ---- Op identities ----

TEST(OpId, MinterNamesAreExact) {
  const std::pair<Minter, const char*> names[] = {{Minter::Legacy, "legacy"}, {Minter::Cli, "cli"},
                                                  {Minter::Pump, "pump"},     {Minter::Rc, "rc"},
                                                  {Minter::Shell, "shell"},   {Minter::Wake, "wake"}};
  for (const auto& [minter, name] : names) {
    EXPECT_EQ(as_str(minter), name);
    EXPECT_EQ(parse_minter(name), minter);
  }
  for (const char* other : {"Cli", "cli ", " cli", "", "LEGACY", "other"}) EXPECT_EQ(parse_minter(other), std::nullopt);
  EXPECT_EQ(minted_op_id(Minter::Pump, 9), (OpId{9, Minter::Pump}));
  EXPECT_NE(minted_op_id(Minter::Pump, 9), minted_op_id(Minter::Cli, 9));
}

TEST(OpId, ClockNumbersNeverRepeatWithinAMillisecond) {
  const auto start = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Far more numbers than milliseconds pass: each must still be new.
  std::uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t n = next_clock_op_number();
    ASSERT_GT(n, last);
    ASSERT_GE(n, start);
    last = n;
  }
}

TEST(OpId, ClockNumbersAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(next_clock_op_number());
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- The ledger ----

class Ledger : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_.path() / "home" / "daemon-effects.log"; }
  std::string file() const { return test::read_file(path()).value_or("<missing>"); }
  void seed(const std::string& text) const {
    fs::create_directories(path().parent_path());
    test::write_file(path(), text);
  }
  std::unique_ptr<EffectLedger> open() {
    auto l = EffectLedger::open(path());
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    return l ? std::move(*l) : nullptr;
  }

  test::TempDir tmp_;
};

EffectLedger::Effect counting(int& runs) {
  return [&runs]() -> std::expected<void, Error> {
    ++runs;
    return {};
  };
}

TEST_F(Ledger, OpenCreatesTheFileAndItsDirectory) {
  auto ledger = open();
  ASSERT_TRUE(ledger);
  EXPECT_EQ(file(), "");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Ledger, ARepeatedOpIsAnsweredWithoutApplyingAgain) {
  auto ledger = open();
  int runs = 0;
  const EffectKey key{0, 5, Minter::Cli};
  EXPECT_EQ(ledger->apply(key, EffectKind::NetDial, counting(runs)), true);
  EXPECT_EQ(ledger->apply(key, EffectKind::NetDial, counting(runs)), false);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(file(), "PENDING 0 cli 5 net-dial\nDONE 0 cli 5\n");
  // The same number under another minter is another effect.
  EXPECT_EQ(ledger->apply(EffectKey{0, 5, Minter::Pump}, EffectKind::NetSend, counting(runs)), true);
  EXPECT_EQ(runs, 2);
}

TEST_F(Ledger, ThePendingLineIsOnDiskBeforeTheEffectRuns) {
  auto ledger = open();
  std::string seen;
  auto r = ledger->apply(EffectKey{0, 3, Minter::Pump}, EffectKind::NetSend, [&]() -> std::expected<void, Error> {
    seen = file();
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, "PENDING 0 pump 3 net-send\n");
  EXPECT_EQ(file(), "PENDING 0 pump 3 net-send\nDONE 0 pump 3\n");
}

TEST_F(Ledger, InputEffectsAreNeverWrittenAndForgottenByARestart) {
  const EffectKey key{7, 1, Minter::Rc};
  int runs = 0;
  {
    auto ledger = open();
    EXPECT_EQ(ledger->apply(key, EffectKind::Pty, counting(runs)), true);
    EXPECT_EQ(ledger->apply(key, EffectKind::Pty, counting(runs)), false);
  }
  EXPECT_EQ(file(), "");
  auto ledger = open();
  EXPECT_EQ(ledger->apply(key, EffectKind::Pty, counting(runs)), true);
  EXPECT_EQ(runs, 2);
}

TEST_F(Ledger, AFailedEffectRunsAgainOnARepeat) {
  auto ledger = open();
  const EffectKey key{0, 9, Minter::Pump};
  auto r = ledger->apply(key, EffectKind::NetDial, [] { return std::expected<void, Error>(std::unexpected(Error{"refused"})); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_FALSE(ledger->is_done(key));
  int runs = 0;
  EXPECT_EQ(ledger->apply(key, EffectKind::NetDial, counting(runs)), true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(file(), "PENDING 0 pump 9 net-dial\nPENDING 0 pump 9 net-dial\nDONE 0 pump 9\n");
}

TEST_F(Ledger, DoneNetworkOpsSurviveAReopen) {
  int runs = 0;
  {
    auto ledger = open();
    ASSERT_TRUE(ledger->apply(EffectKey{0, 1, Minter::Cli}, EffectKind::NetSend, counting(runs)));
  }
  auto ledger = open();
  EXPECT_EQ(ledger->apply(EffectKey{0, 1, Minter::Cli}, EffectKind::NetSend, counting(runs)), false);
  EXPECT_EQ(runs, 1);
}

TEST_F(Ledger, LoadingLines) {
  seed(
                   "DONE 0 7\n"                    // the older form: legacy
                   "DONE 0 cli 7\n"                //
                   "DONE 0 Cli 8\n"                // not a minter: skipped
                   "DONE 0 cli\n"                  // ends after the minter: skipped
                   "DONE 0 shell 3\nPENDING 0 shell 3 net-send\n"  // DONE first stays done
                   "PENDING 0 pump 9 net-dial\n"   // no DONE: pending
                   "\n"
                   "PENDING\t1   wake  4 net-dial\nDONE 1\u3000wake 4\n"  // runs of (Unicode) blanks
                   "garbage line\n"
                   "DONE x cli 1\n");
  auto sets = EffectLedger::load(path());
  ASSERT_TRUE(sets);
  const std::set<EffectKey> done = {{0, 7, Minter::Legacy}, {0, 7, Minter::Cli}, {0, 3, Minter::Shell}, {1, 4, Minter::Wake}};
  EXPECT_EQ(sets->done, done);
  EXPECT_EQ(sets->pending, (std::set<EffectKey>{{0, 9, Minter::Pump}}));
  EXPECT_EQ(EffectLedger::load(tmp_.path() / "absent")->done.size(), 0u);
}

TEST_F(Ledger, APendingOpWithoutDoneRunsAgain) {
  seed("PENDING 0 pump 9 net-dial\n");
  auto ledger = open();
  int runs = 0;
  EXPECT_EQ(ledger->apply(EffectKey{0, 9, Minter::Pump}, EffectKind::NetDial, counting(runs)), true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(file(), "PENDING 0 pump 9 net-dial\nPENDING 0 pump 9 net-dial\nDONE 0 pump 9\n");
}

TEST_F(Ledger, AnUnreadableLineIsReportedAndSkipped) {
  seed("DONE 0 cli 1\nDONE 0 cli \xff\xfe 2\nDONE 0 cli 3\n");
  emit::Capture notices;
  auto ledger = open();
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->is_done(EffectKey{0, 1, Minter::Cli}));
  EXPECT_TRUE(ledger->is_done(EffectKey{0, 3, Minter::Cli}));
  EXPECT_EQ(notices.text(), "EFFECTS_LOG_SKIP: " + path().string() + " line 2 is not UTF-8 text — skipped\n");
}

TEST_F(Ledger, ALineCutOffByACrashIsClosedBeforeAppending) {
  seed("DONE 0 cli 1\nPENDING 0 pu");
  int runs = 0;
  {
    auto ledger = open();
    ASSERT_TRUE(ledger->apply(EffectKey{0, 2, Minter::Cli}, EffectKind::NetDial, counting(runs)));
  }
  EXPECT_EQ(file(), "DONE 0 cli 1\nPENDING 0 pu\nPENDING 0 cli 2 net-dial\nDONE 0 cli 2\n");
  auto sets = EffectLedger::load(path());
  EXPECT_EQ(sets->done, (std::set<EffectKey>{{0, 1, Minter::Cli}, {0, 2, Minter::Cli}}));
}

TEST_F(Ledger, AFileThatCannotBeReadFailsTheOpen) {
  fs::create_directories(path());
  auto ledger = EffectLedger::open(path());
  ASSERT_FALSE(ledger);
  EXPECT_NE(ledger.error().text().find(path().string()), std::string::npos) << ledger.error().text();
}

// ---- The replay refusal and the fresh-op retry ----

// The broker's dial handler as far as the ledger goes: the connection made
// for an op is known only while this broker lives.
class DialingBroker {
 public:
  explicit DialingBroker(const fs::path& log) : ledger_(std::move(*EffectLedger::open(log))) {}

  std::expected<std::uint64_t, Error> dial(OpId op) {
    const EffectKey key{0, op.op_id, op.minter};
    auto applied = ledger_->apply(key, EffectKind::NetDial, [&]() -> std::expected<void, Error> {
      conns_[key] = next_conn_++;
      ++dials;
      return {};
    });
    if (!applied) return std::unexpected(applied.error());
    auto conn = conns_.find(key);
    if (conn == conns_.end()) return std::unexpected(Error{std::string(dial_replay_refusal)});
    return conn->second;
  }

  int dials = 0;

 private:
  std::unique_ptr<EffectLedger> ledger_;
  std::map<EffectKey, std::uint64_t> conns_;
  std::uint64_t next_conn_ = 1;
};

TEST_F(Ledger, ARepeatedDialAfterARestartAsksForAFreshOp) {
  const OpId op{7, Minter::Cli};
  {
    DialingBroker before(path());
    EXPECT_EQ(before.dial(op), 1u);
    EXPECT_EQ(before.dial(op), 1u);  // the first run's connection, not dialled again
    EXPECT_EQ(before.dials, 1);
  }
  DialingBroker after(path());
  auto refused = after.dial(op);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
            "op_id");
  EXPECT_EQ(after.dials, 0);

  // The client's retry mints once more and succeeds.
  std::uint64_t counter = 7;
  std::vector<std::uint64_t> used;
  auto mint = [&]() -> std::expected<OpId, Error> { return minted_op_id(Minter::Cli, counter++); };
  auto run = [&](OpId id) {
    used.push_back(id.op_id);
    return after.dial(id);
  };
  auto conn = retry_with_fresh_op(mint, run);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(*conn, 1u);
  EXPECT_EQ(used, (std::vector<std::uint64_t>{7, 8}));
}

TEST(FreshOpRetry, Outcomes) {
  using R = std::expected<int, Error>;
  auto fail = [](std::string text) { return R(std::unexpected(Error{std::move(text)})); };
  std::uint64_t n = 0;
  auto mint = [&]() -> std::expected<OpId, Error> { return minted_op_id(Minter::Rc, ++n); };

  // Refused twice: the reset text.
  auto twice = retry_with_fresh_op(mint, [&](OpId) { return fail(std::string(stream_open_replay_refusal)); });
  EXPECT_EQ(twice.error().text(), "the connection to the target was reset during the request; try again");
  // Any text holding "no longer held" counts; the second run's other failure is returned as it is.
  int calls = 0;
  auto second = retry_with_fresh_op(mint, [&](OpId) {
    return ++calls == 1 ? fail("peer: stream no longer held") : fail("dial timed out");
  });
  EXPECT_EQ(second.error().text(), "dial timed out");
  // Another first failure is returned without a retry.
  calls = 0;
  auto other = retry_with_fresh_op(mint, [&](OpId) {
    ++calls;
    return fail("net disabled");
  });
  EXPECT_EQ(other.error().text(), "net disabled");
  EXPECT_EQ(calls, 1);
  // A minting failure is returned.
  auto no_mint = retry_with_fresh_op([]() -> std::expected<OpId, Error> { return std::unexpected(Error{"bump failed"}); },
                                     [](OpId) { return R(1); });
  EXPECT_EQ(no_mint.error().text(), "bump failed");
}

}  // namespace
}  // namespace kiv::effect

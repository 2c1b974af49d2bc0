// The activity tracker against a temporary home: which linked shells a scan
// announces, and the loop's marker, rescan and stop behaviour.

#include "daemon/broker/activity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "store/endpoint/shellrec.hpp"
#include "support/support.hpp"

namespace kiv::activity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t kScanTime = 9000;
constexpr auto kDeadline = 10s;

using ShellKey = std::pair<std::string, std::string>;  // (owner, shell id)

// Writes `text` to `path`, making its directories first.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

std::string frame(std::string_view owner, std::string_view state, std::uint64_t since) {
  return "<EVENT type=\"activity\" from=\"" + std::string(owner) + "\" state=\"" + std::string(state) +
         "\" since=\"" + std::to_string(since) + "\"></EVENT>";
}

class ActivityTest : public ::testing::Test {
 public:  // the tables' lambdas act through these
  fs::path root() const { return home_.path() / perch::kPerchRootName; }
  fs::path perch_of(const std::string& id) const { return root() / id; }

  // A perch with its record.
  void endpoint(const std::string& id) { put(perch_of(id) / "info.json", "{}"); }

  // A shell of `owner` with a record and, when given, a link token written as is.
  fs::path shell(const std::string& owner, const std::string& name, std::optional<std::string> token) {
    const fs::path dir = perch_of(owner) / "shells" / name;
    EXPECT_TRUE(shellinfo::write_shell_info(dir, shellinfo::new_shell_info(owner, "bash")));
    if (token) put(dir / "link.token", *token);
    return dir;
  }

  // The endpoint's ".idle" marker and, when given, its ".activity" record.
  void state(const std::string& id, bool idle, std::optional<std::uint64_t> since) {
    const fs::path idle_marker = perch_of(id) / ".idle";
    if (idle) {
      put(idle_marker, "");
    } else {
      fs::remove(idle_marker);
    }
    if (since) perch::write_activity(perch_of(id), idle, *since);
  }

  // One scan with the fixture's memory; checks that the count matches what was announced.
  std::vector<Announcement> scan_now(std::uint64_t now_ms = kScanTime) {
    std::vector<Announcement> got;
    const std::size_t count =
        activity::scan(root(), last_, now_ms, [&](const Announcement& a) { got.push_back(a); });
    EXPECT_EQ(count, got.size());
    return got;
  }

  static std::set<ShellKey> keys(const std::vector<Announcement>& got) {
    std::set<ShellKey> out;
    for (const auto& a : got) out.emplace(a.owner, a.shell_id);
    return out;
  }

  // alpha busy since 100 with shells bash-0 and bash-1 (tokens tok-a0, tok-a1);
  // beta idle since 200 with bash-0 (tok-b0).
  void two_endpoints() {
    endpoint("alpha");
    state("alpha", false, 100);
    shell("alpha", "bash-0", "tok-a0");
    shell("alpha", "bash-1", "tok-a1");
    endpoint("beta");
    state("beta", true, 200);
    shell("beta", "bash-0", "tok-b0");
  }

  // A fresh perch tree and a fresh memory.
  void reset() {
    fs::remove_all(root());
    last_.clear();
  }

  test::ScopedHome home_;
  Remembered last_;
};

// ---- What a scan announces ----

TEST_F(ActivityTest, FirstScanAnnouncesEveryLinkedShellOnceAndANewTrackerAgain) {
  two_endpoints();

  const std::vector<Announcement> expected{
      {"alpha", "bash-0", "tok-a0", frame("alpha", "busy", 100)},
      {"alpha", "bash-1", "tok-a1", frame("alpha", "busy", 100)},
      {"beta", "bash-0", "tok-b0", frame("beta", "idle", 200)},
  };
  EXPECT_THAT(scan_now(), UnorderedElementsAre(expected[0], expected[1], expected[2]));
  EXPECT_THAT(scan_now(), IsEmpty());

  last_.clear();  // what a new brain's tracker starts with
  EXPECT_THAT(scan_now(), UnorderedElementsAre(expected[0], expected[1], expected[2]));
}

TEST_F(ActivityTest, ShellsOfOneEndpointAreAnnouncedInNameOrder) {
  endpoint("alpha");
  state("alpha", true, 5);
  shell("alpha", "zsh-0", "t3");
  shell("alpha", "bash-1", "t2");
  shell("alpha", "bash-0", "t1");
  std::vector<std::string> order;
  for (const auto& a : scan_now()) order.push_back(a.shell_id);
  EXPECT_THAT(order, ElementsAre("bash-0", "bash-1", "zsh-0"));
}

TEST_F(ActivityTest, OnlyShellsWhoseTokenIdleOrSinceChangedAreAnnounced) {
  struct Case {
    const char* what;
    std::function<void(ActivityTest&)> change;
    std::set<ShellKey> announced;
  };
  const std::vector<Case> cases{
      {"nothing changed", [](ActivityTest&) {}, {}},
      {"state reported again with the same record", [](ActivityTest& t) { t.state("alpha", false, 100); }, {}},
      {"token rewritten with white space around it",
       [](ActivityTest& t) { put(t.perch_of("alpha") / "shells/bash-0/link.token", "  tok-a0\n"); },
       {}},
      {"shell relinked with a new token",
       [](ActivityTest& t) { put(t.perch_of("alpha") / "shells/bash-0/link.token", "tok-new"); },
       {{"alpha", "bash-0"}}},
      {"endpoint turned idle",
       [](ActivityTest& t) { t.state("alpha", true, 300); },
       {{"alpha", "bash-0"}, {"alpha", "bash-1"}}},
      {"endpoint entered busy anew",
       [](ActivityTest& t) { t.state("alpha", false, 150); },
       {{"alpha", "bash-0"}, {"alpha", "bash-1"}}},
      {"record lost its time",
       [](ActivityTest& t) { fs::remove(t.perch_of("alpha") / ".activity"); },
       {{"alpha", "bash-0"}, {"alpha", "bash-1"}}},
      {"new shell linked", [](ActivityTest& t) { t.shell("beta", "bash-1", "tok-b1"); }, {{"beta", "bash-1"}}},
      {"new endpoint with a linked shell",
       [](ActivityTest& t) {
         t.endpoint("gamma");
         t.shell("gamma", "bash-0", "tok-g0");
       },
       {{"gamma", "bash-0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    two_endpoints();
    ASSERT_EQ(scan_now().size(), 3u);

    c.change(*this);
    EXPECT_EQ(keys(scan_now()), c.announced);
    EXPECT_THAT(scan_now(), IsEmpty()) << "a second scan repeats nothing";
  }
}

TEST_F(ActivityTest, AnnouncementCarriesTheNewTokenAndState) {
  endpoint("alpha");
  state("alpha", false, 100);
  shell("alpha", "bash-0", "tok-a0");
  ASSERT_EQ(scan_now().size(), 1u);

  state("alpha", true, 400);
  put(perch_of("alpha") / "shells/bash-0/link.token", "tok-b");
  EXPECT_THAT(scan_now(), ElementsAre(Announcement{"alpha", "bash-0", "tok-b", frame("alpha", "idle", 400)}));
}

TEST_F(ActivityTest, RecordThatDisagreesWithTheMarkerIsAnnouncedWithTheScanTimeOnce) {
  endpoint("alpha");
  state("alpha", false, std::nullopt);
  put(perch_of("alpha") / ".activity", "idle 5");  // says idle, but there is no ".idle"
  shell("alpha", "bash-0", "tok");

  EXPECT_THAT(scan_now(1000), ElementsAre(Announcement{"alpha", "bash-0", "tok", frame("alpha", "busy", 1000)}));
  EXPECT_THAT(scan_now(2000), IsEmpty()) << "the remembered time stays absent";

  state("alpha", true, std::nullopt);  // the marker now agrees with the record
  EXPECT_THAT(scan_now(3000), ElementsAre(Announcement{"alpha", "bash-0", "tok", frame("alpha", "idle", 5)}));
}

TEST_F(ActivityTest, ShellsWithoutALinkTokenAreNotTracked) {
  endpoint("alpha");
  state("alpha", true, 7);
  shell("alpha", "bash-0", std::nullopt);
  shell("alpha", "bash-1", " \t\n");
  shell("alpha", "bash-2", "\ttok-2 \n");
  endpoint("lonely");  // an endpoint without shells
  state("lonely", true, 8);
  // A directory without "info.json" is no endpoint, whatever it holds.
  shell("stray", "bash-0", "tok-s");

  EXPECT_THAT(scan_now(), ElementsAre(Announcement{"alpha", "bash-2", "tok-2", frame("alpha", "idle", 7)}));
}

TEST_F(ActivityTest, NestedWorkersAndCompanionsAreNotScanned) {
  endpoint("alpha");
  state("alpha", false, 1);
  shell("alpha", "bash-0", "tok-a");
  for (const std::string nested : {"alpha-w1", "alpha-psyche"}) {
    const std::string id = "alpha/nested/" + nested;
    endpoint(id);
    state(id, true, 2);
    shell(id, "bash-0", "tok-" + nested);
  }
  EXPECT_EQ(keys(scan_now()), (std::set<ShellKey>{{"alpha", "bash-0"}}));
}

TEST_F(ActivityTest, AShellThatGoesAndComesBackIsAnnouncedAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> go;
    std::function<void(ActivityTest&)> come_back;
  };
  const std::vector<Case> cases{
      {"directory removed", [](const fs::path& dir) { fs::remove_all(dir); },
       [](ActivityTest& t) { t.shell("alpha", "bash-0", "tok"); }},
      {"link token removed", [](const fs::path& dir) { fs::remove(dir / "link.token"); },
       [](ActivityTest& t) { put(t.perch_of("alpha") / "shells/bash-0/link.token", "tok"); }},
      {"endpoint record removed",
       [](const fs::path& dir) { fs::remove(dir.parent_path().parent_path() / "info.json"); },
       [](ActivityTest& t) { t.endpoint("alpha"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    endpoint("alpha");
    state("alpha", false, 10);
    const fs::path dir = shell("alpha", "bash-0", "tok");
    ASSERT_EQ(scan_now().size(), 1u);

    c.go(dir);
    EXPECT_THAT(scan_now(), IsEmpty());
    c.come_back(*this);
    EXPECT_THAT(scan_now(), ElementsAre(Announcement{"alpha", "bash-0", "tok", frame("alpha", "busy", 10)}));
  }
}

TEST_F(ActivityTest, UnreadableThingsAreToleratedAndHoldNothingUp) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& perch, const fs::path& shell)> spoil;
    bool broken_announced;  // whether "broken" still has its shell announced (with the scan time)
  };
  const auto replace_token = [](const fs::path& shell, const std::function<void(const fs::path&)>& make) {
    fs::remove(shell / "link.token");
    make(shell / "link.token");
  };
  const std::vector<Case> cases{
      {"link token is a directory",
       [&](const fs::path&, const fs::path& s) {
         replace_token(s, [](const fs::path& p) { fs::create_directory(p); });
       },
       false},
      {"link token is a FIFO without a writer",
       [&](const fs::path&, const fs::path& s) {
         replace_token(s, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
       },
       false},
      {"link token is a dangling link",
       [&](const fs::path&, const fs::path& s) {
         replace_token(s, [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); });
       },
       false},
      {"link token is not UTF-8",
       [](const fs::path&, const fs::path& s) { put(s / "link.token", "tok\xff\xfe"); }, false},
      {"shell record is malformed", [](const fs::path&, const fs::path& s) { put(s / "info.json", "{"); },
       false},
      {"shell name is not UTF-8",
       [](const fs::path&, const fs::path& s) { fs::rename(s, s.parent_path() / "bash-\xff"); }, false},
      {"shells directory is a file",
       [](const fs::path& p, const fs::path&) {
         fs::remove_all(p / "shells");
         put(p / "shells", "");
       },
       false},
      {"activity record is a directory",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / ".activity");
         fs::create_directory(p / ".activity");
       },
       true},
      {"activity record is garbage", [](const fs::path& p, const fs::path&) { put(p / ".activity", "idle x"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    endpoint("alpha");
    state("alpha", true, 50);
    shell("alpha", "bash-0", "tok-a");
    endpoint("broken");
    state("broken", true, 60);
    const fs::path broken_shell = shell("broken", "bash-0", "tok-b");
    c.spoil(perch_of("broken"), broken_shell);

    std::vector<Announcement> expected{{"alpha", "bash-0", "tok-a", frame("alpha", "idle", 50)}};
    if (c.broken_announced) expected.push_back({"broken", "bash-0", "tok-b", frame("broken", "idle", kScanTime)});
    const auto got = scan_now();
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& e : expected) EXPECT_THAT(got, ::testing::Contains(e));
  }
}

TEST_F(ActivityTest, PerchRootThatIsMissingOrAFileYieldsNothing) {
  EXPECT_THAT(scan_now(), IsEmpty());
  put(root(), "");
  EXPECT_THAT(scan_now(), IsEmpty());
}

TEST_F(ActivityTest, LinkTokenReadsTrimmedAndOnlyFromARegularFile) {
  const fs::path dir = home_.path() / "shell";
  fs::create_directories(dir);
  EXPECT_EQ(read_link_token(dir), std::nullopt);
  put(dir / "link.token", "\r\n abc-123 \t\n");
  EXPECT_EQ(read_link_token(dir), "abc-123");
  fs::rename(dir / "link.token", dir / "real");
  fs::create_symlink(dir / "real", dir / "link.token");
  EXPECT_EQ(read_link_token(dir), "abc-123") << "a link to a regular file is read";
}

TEST_F(ActivityTest, ActivityEventText) {
  EXPECT_EQ(render_activity_event("alpha", true, 0),
            R"(<EVENT type="activity" from="alpha" state="idle" since="0"></EVENT>)");
  EXPECT_EQ(render_activity_event("b", false, 18446744073709551615ull),
            R"(<EVENT type="activity" from="b" state="busy" since="18446744073709551615"></EVENT>)");
}

// ---- The flip marker ----

TEST_F(ActivityTest, FlipMarkerLivesInTheIdentityDirectory) {
  EXPECT_EQ(flip_path(), home_.path() / "identity" / "activity-flip");
}

TEST_F(ActivityTest, TouchFlipCreatesTheDirectoryAndReplacesTheMarkerWithAnEmptyFile) {
  ASSERT_FALSE(fs::exists(home_.path() / "identity"));
  ASSERT_TRUE(touch_flip(flip_path()));
  EXPECT_EQ(test::read_file(flip_path()), "");

  put(flip_path(), "left over");
  ASSERT_TRUE(touch_flip(flip_path()));
  EXPECT_EQ(test::read_file(flip_path()), "");
}

TEST_F(ActivityTest, TouchFlipReportsWhyItFailed) {
  put(home_.path() / "identity", "a file where the directory belongs");
  const auto touched = touch_flip(flip_path());
  ASSERT_FALSE(touched);
  EXPECT_FALSE(touched.error().text().empty());
}

// ---- The loop ----

TEST(ActivityScanDue, MarkerFirstScanAndRescanPeriod) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    bool flipped;
    std::optional<Clock::time_point> last;
    Clock::time_point now;
    bool due;
  };
  const std::vector<Case> cases{
      {"never scanned", false, std::nullopt, t0, true},
      {"marker consumed right after a scan", true, t0, t0 + 1ms, true},
      {"quiet, within the period", false, t0, t0 + kRescanPeriod - 1ms, false},
      {"quiet, period just over", false, t0, t0 + kRescanPeriod, true},
      {"quiet, long after", false, t0, t0 + 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan_due(c.flipped, c.last, c.now, kRescanPeriod), c.due);
  }
}

class ActivityLoopTest : public ActivityTest {
 protected:
  void SetUp() override {
    endpoint("alpha");
    state("alpha", false, 100);
    shell("alpha", "bash-0", "tok");
  }
  Announcer to_channel() {
    return [this](const Announcement& a) { announced_.send(a); };
  }
  std::optional<Announcement> next() { return announced_.recv_for(kDeadline); }

  Channel<Announcement> announced_;
};

TEST_F(ActivityLoopTest, FlipMarkerIsConsumedAndTriggersAScanBeforeThePeriod) {
  // A period no test outlives: only the marker can make the second scan.
  const std::jthread tracker = spawn(to_channel(), Pace{.cycle = 5ms, .rescan = 24h});
  ASSERT_EQ(next(), (Announcement{"alpha", "bash-0", "tok", frame("alpha", "busy", 100)}));

  state("alpha", true, 500);
  ASSERT_TRUE(touch_flip(flip_path()));
  EXPECT_EQ(next(), (Announcement{"alpha", "bash-0", "tok", frame("alpha", "idle", 500)}));
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(flip_path()); })) << "the marker is consumed";
}

TEST_F(ActivityLoopTest, PeriodicRescanFindsAChangeWithoutTheMarker) {
  const std::jthread tracker = spawn(to_channel(), Pace{.cycle = 5ms, .rescan = 20ms});
  ASSERT_TRUE(next());

  state("alpha", true, 600);
  EXPECT_EQ(next(), (Announcement{"alpha", "bash-0", "tok", frame("alpha", "idle", 600)}));
  EXPECT_FALSE(fs::exists(flip_path()));
}

TEST_F(ActivityLoopTest, StopRequestCutsThePauseShort) {
  Channel<bool> returned;
  std::jthread tracker([&](std::stop_token stop) {
    run(std::move(stop), to_channel(), Pace{.cycle = 24h, .rescan = 24h});
    returned.send(true);
  });
  ASSERT_TRUE(next()) << "the first scan ran; the loop is now in its pause";
  tracker.request_stop();
  EXPECT_TRUE(returned.recv_for(kDeadline)) << "run returned without waiting out its cycle";
}

TEST_F(ActivityLoopTest, SpawnedTrackerWithTheDefaultPaceStopsWithItsHandle) {
  {
    const std::jthread tracker = spawn(to_channel());
    EXPECT_EQ(next(), (Announcement{"alpha", "bash-0", "tok", frame("alpha", "busy", 100)}));
  }  // dropping the handle stops and joins the thread
  EXPECT_EQ(announced_.size(), 0u);
}

}  // namespace
}  // namespace kiv::activity

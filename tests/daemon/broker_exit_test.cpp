// Kill, teardown and the end of a hosted session on a real broker: the exit
// code a party is told, "kill" and "session-teardown" (their silent success,
// their refusals, a teardown that finds nothing), the exit reaching the
// controller and every viewer behind all of their output, the session-end
// bookkeeping, the exit waiter's test seams and the bounded exit delivery.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "daemon/broker/exit.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"
#include "frame_reader.hpp"
#include "spawn_fixture.hpp"

namespace kiv::test {
namespace {

using std::chrono::milliseconds;
namespace host = broker::host;

// Sends a request that writes nothing on success, then one that always
// answers: the first frame back is that answer when the first was silent.
frame::Envelope after_silent(Client& c, std::string_view kind, frame::Json payload) {
  c.send(kind, std::move(payload));
  c.send("stall-evicts", nullptr);
  return c.next();
}

TEST_F(SpawnTest, ExitCodesAreTheChildsOwnOrOneHundredTwentyEightPlusTheSignal) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + 15},
      {"kill -KILL $$", 128 + 9},
  };
  auto c = client();
  for (const auto& [script, code] : cases) {
    SCOPED_TRACE(script);
    const auto spawned = spawn(c, {"sh", "-c", script}, "");
    const frame::Envelope exit = c.first("exit");
    EXPECT_EQ(exit.payload.value("session_id", 0u), spawned.session_id);
    EXPECT_EQ(exit_code(exit), code);
  }
}

TEST_F(SpawnTest, KillEndsALiveSessionSilentlyAndRefusesAnUnknownOne) {
  auto a = client();
  const auto live = spawn(a, {"cat"});
  auto b = client();
  b.send("kill", frame::Json{{"session_id", 999}});
  EXPECT_EQ(error_text(b.next()), "no such session 999");
  EXPECT_TRUE(has_row(live.session_id));

  EXPECT_EQ(after_silent(b, "kill", frame::Json{{"session_id", live.session_id}}).kind, "stall-evicts-reply");
  EXPECT_EQ(exit_code(a.first("exit")), 128 + 9);
  EXPECT_FALSE(has_row(live.session_id));
  // Gone sessions are unknown sessions.
  b.send("kill", frame::Json{{"session_id", live.session_id}});
  EXPECT_EQ(error_text(b.next()), "no such session " + std::to_string(live.session_id));
}

TEST_F(SpawnTest, TeardownEndsTheSessionsWholeProcessTree) {
  auto a = client();
  auto b = client();
  for (const char* by : {"endpoint", "session_id"}) {
    SCOPED_TRACE(by);
    // A shell that outlives its first child: only the teardown ends it.
    const auto live = spawn(a, {"sh", "-c", "sleep 60 & wait; sleep 60"});
    ASSERT_TRUE(live.pid);
    std::vector<proc::Pid> tree;
    ASSERT_TRUE(wait_until([&] { return !(tree = proc::descendant_pids(*live.pid)).empty(); }));
    const frame::Json payload = std::string_view(by) == "endpoint" ? frame::Json{{"endpoint", kSpawnEndpoint}}
                                                                   : frame::Json{{"session_id", live.session_id}};
    EXPECT_EQ(after_silent(b, "session-teardown", payload).kind, "stall-evicts-reply");
    EXPECT_EQ(exit_code(a.first("exit")), 128 + 9);
    for (proc::Pid p : tree) EXPECT_TRUE(wait_until([&] { return proc::pid_gone(p); })) << p;
    EXPECT_FALSE(has_row(live.session_id));
  }
}

TEST_F(SpawnTest, TeardownThatFindsNothingDoesNothing) {
  auto a = client();
  const auto live = spawn(a, {"cat"});
  auto b = client();
  const frame::Json payloads[] = {
      frame::Json::object(),
      frame::Json{{"endpoint", ""}},
      frame::Json{{"endpoint", "nobody"}},
      frame::Json{{"session_id", live.session_id + 100}},
      frame::Json{{"session_id", nullptr}, {"endpoint", nullptr}},
      frame::Json{{"session_id", live.session_id + 100}, {"endpoint", ""}},
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.dump());
    EXPECT_EQ(after_silent(b, "session-teardown", p).kind, "stall-evicts-reply");
  }
  EXPECT_TRUE(has_row(live.session_id));
  EXPECT_FALSE(proc::pid_gone(*live.pid));
}

TEST_F(SpawnTest, BadKillAndTeardownPayloadsAreAnsweredWithTheDecoderError) {
  const std::tuple<const char*, frame::Json, const char*> cases[] = {
      {"kill", frame::Json::object(), "bad kill payload: "},
      {"kill", frame::Json{{"session_id", "one"}}, "bad kill payload: "},
      {"kill", frame::Json{{"session_id", -1}}, "bad kill payload: "},
      {"session-teardown", frame::Json{{"session_id", "one"}}, "bad session-teardown payload: "},
      {"session-teardown", frame::Json{{"endpoint", 5}}, "bad session-teardown payload: "},
      {"session-teardown", frame::Json("everything"), "bad session-teardown payload: "},
  };
  auto c = client();
  for (const auto& [kind, payload, prefix] : cases) {
    SCOPED_TRACE(std::string(kind) + " " + payload.dump());
    c.send(kind, payload);
    const std::string text = error_text(c.next());
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_GT(text.size(), std::string_view(prefix).size()) << text;
  }
}

TEST_F(SpawnTest, ExitReachesTheControllerAndEveryViewerAfterAllTheirOutput) {
  auto controller = client();
  // The child prints only once told to, so that every party sees all of it.
  const auto live =
      spawn(controller, {"sh", "-c", "read go; i=0; while [ $i -lt 200 ]; do echo line$i; i=$((i+1)); done; exit 5"});
  std::vector<Client> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(client());
    viewers.back().send("subscribe", frame::Json{{"session_id", live.session_id}, {"from_seq", 0}, {"intent", "viewer"}});
    EXPECT_EQ(viewers.back().first("subscribed").payload.value("role", ""), "viewer");
  }
  EXPECT_EQ(record().viewer_count, 2u);
  EXPECT_TRUE(record().controlled);
  const std::uint64_t stamp = stamp_gen();

  controller.send("input", frame::Json{{"session_id", live.session_id}, {"data_b64", enc::b64_encode("go\n")}});
  auto seen = controller.until("exit");
  EXPECT_EQ(exit_code(seen.back()), 5);
  const Printed mine = printed(seen);
  EXPECT_NE(mine.text.find("line199"), std::string::npos) << mine.text;
  ASSERT_FALSE(mine.seqs.empty());
  EXPECT_EQ(mine.seqs.front(), 0u);
  EXPECT_TRUE(consecutive(mine.seqs));
  for (auto& v : viewers) {
    auto frames = v.until("exit");
    EXPECT_EQ(exit_code(frames.back()), 5);
    const Printed theirs = printed(frames);
    EXPECT_EQ(theirs.seqs, mine.seqs);
    EXPECT_EQ(theirs.text, mine.text);
  }

  // The session-end bookkeeping follows the last "exit".
  EXPECT_TRUE(wait_until([&] {
    const info::InfoJson after = record();
    return !after.driven_by && !after.controlled && after.viewer_count == 0u;
  })) << "driven_by " << record().driven_by.value_or("-") << " controlled " << record().controlled << " viewers "
      << record().viewer_count.value_or(99);
  EXPECT_EQ(stamp_gen(), stamp + 1);
  EXPECT_FALSE(has_row(live.session_id));
}

TEST_F(SpawnTest, AFailedWaitStillReapsAndNamesNoCode) {
  emit::Capture capture;
  auto c = client();
  const catalogue::Spawned live = spawn_with("KIV_TEST_EXIT_WAIT_ERR", c, {"sh", "-c", "exit 4"});
  EXPECT_EQ(exit_code(c.first("exit")), std::nullopt);
  EXPECT_FALSE(has_row(live.session_id));
  const std::string line = "EXIT_WAIT_FAILED:spawnee session=" + std::to_string(live.session_id) +
                           ": KIV_TEST_EXIT_WAIT_ERR — the reap completed; the Exit record names the code ABSENT";
  const auto lines = capture.lines();
  EXPECT_NE(std::ranges::find(lines, line), lines.end()) << capture.text();
}

TEST_F(SpawnTest, ASuppressedWaiterLeavesTheRowAndSendsNoExit) {
  auto c = client();
  std::vector<frame::Envelope> frames;
  {
    ScopedEnv suppressed("KIV_TEST_EXIT_WAITER_SUPPRESSED", "1");
    c.send("spawn", spawn_payload({"sh", "-c", "echo done; exit 0"}));
    frames = c.until("spawned");
  }
  const catalogue::Spawned live = spawned_of(frames.back());
  ASSERT_TRUE(wait_until([&] { return proc::pid_gone(*live.pid); }));
  // Nothing but output comes: no "exit", however long one waits for it.
  c.stream.set_read_timeout(milliseconds(500));
  for (auto more = codec::read_frame(c.stream); more; more = codec::read_frame(c.stream)) frames.push_back(*more);
  EXPECT_EQ(std::ranges::count_if(frames, [](const auto& f) { return f.kind == "exit"; }), 0);
  EXPECT_NE(printed(frames).text.find("done"), std::string::npos);
  EXPECT_TRUE(has_row(live.session_id));
  // No waiter will take the row out: the test does.
  std::lock_guard lock(state_->sessions->mu);
  state_->sessions->rows.erase(live.session_id);
}

std::vector<std::string> fallbacks(const emit::Capture& capture) { return lines_with(capture, "EXIT_QUEUE_FALLBACK:"); }

// A broker connection whose client end the test reads, outside the dispatcher.
struct Direct {
  localsock::Stream client;
  std::shared_ptr<conn::BrokerConn> conn;
};

class ExitDeliveryTest : public BrokerTest {
 protected:
  Direct direct() {
    auto client = transport::connect(kBrokerSocket).value();
    auto server = state_->listener.accept(std::chrono::seconds(10)).value();
    client.set_read_timeout(std::chrono::seconds(10));
    return Direct{std::move(client), conn::open_conn(std::move(server), std::chrono::seconds(10))};
  }
  const frame::Envelope exit_ = catalogue::envelope(catalogue::kind::exit, catalogue::ExitEvent{7, 3});
};

TEST_F(ExitDeliveryTest, ExitQueuesBehindWhatThePartyWasGiven) {
  emit::Capture capture;
  auto d = direct();
  auto [sink, items] = host::bounded_queue<codec::EncodedFrame>(4);
  ASSERT_EQ(sink.offer(codec::EncodedFrame(catalogue::output_event(7, 0, "last words"))), host::Offer::Taken);
  broker::send_exit(sink, codec::EncodedFrame(exit_), *d.conn, exit_);
  EXPECT_EQ(decoded(*items.recv()).kind, "output");
  EXPECT_EQ(decoded(*items.recv()).kind, "exit");
  EXPECT_TRUE(fallbacks(capture).empty()) << capture.text();
}

TEST_F(ExitDeliveryTest, AQueueThatWillNotTakeTheExitGetsItWrittenDirectly) {
  struct Case {
    const char* name;
    bool closed;
  };
  for (const Case& k : {Case{"closed", true}, Case{"full past the wait", false}}) {
    SCOPED_TRACE(k.name);
    emit::Capture capture;
    auto d = direct();
    auto [sink, items] = host::bounded_queue<host::ControllerItem>(1);
    if (k.closed) {
      items.close();
    } else {
      ASSERT_EQ(sink.offer(host::ControllerItem{host::ControllerItem::Kind::Live, 0,
                                                codec::EncodedFrame(catalogue::output_event(7, 0, "x"))}),
                host::Offer::Taken);
    }
    broker::send_exit(sink, host::ControllerItem{host::ControllerItem::Kind::Exit, 0, codec::EncodedFrame(exit_)},
                      *d.conn, exit_);
    auto written = codec::read_frame(d.client);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(written->kind, "exit");
    EXPECT_EQ(exit_code(*written), 3);
    EXPECT_EQ(fallbacks(capture),
              std::vector<std::string>{"EXIT_QUEUE_FALLBACK: conn=" + std::to_string(d.conn->id()) +
                                       " — exit frame direct-written (sink queue full/closed past 3000ms; ordering "
                                       "already lost to the wedge) [REQ-BROKER-OUTPUT-BEFORE-EXIT]"});
  }
}

TEST_F(ExitDeliveryTest, SessionEndBookkeepingClearsTheAttachFieldsOfItsEndpoint) {
  auto dir = perch::perch_dir("bookkept").value();
  std::filesystem::create_directories(dir);
  auto rec = info::new_info_json("bookkept", "t", 1, "s", "agent");
  rec.driven_by = "node-a";
  rec.controlled = true;
  rec.viewer_count = 3;
  ASSERT_TRUE(info::update_info_locked(dir, rec).has_value());

  broker::ResumeRecords records;
  int wakes = 0;
  host::OutputState with(1, std::string("bookkept"), 24, 80);
  with.wake_observer = [&] { ++wakes; };
  broker::end_session_attach(with, records);
  const auto after = info::read_info_json(dir).value();
  EXPECT_FALSE(after.driven_by.has_value());
  EXPECT_FALSE(after.controlled);
  EXPECT_EQ(after.viewer_count, 0u);
  EXPECT_EQ(records.get("bookkept")->stamp_gen.load(), 1u);
  EXPECT_EQ(wakes, 1);

  // A session without an endpoint has nothing to keep.
  host::OutputState anonymous(2, std::nullopt, 24, 80);
  anonymous.wake_observer = [&] { ++wakes; };
  broker::end_session_attach(anonymous, records);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(records.get("")->stamp_gen.load(), 0u);
}

}  // namespace
}  // namespace kiv::test

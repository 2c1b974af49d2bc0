// The end of a hosted session against requests that found the session just
// before it ended: a subscribe that attaches only after the parties were
// given their "exit", a resize whose held output would follow the "exit",
// a party that leaves after the end's bookkeeping. Then many short sessions
// on a real broker, each ended while viewers attach: every party attached
// when its session ends receives all of its output and then exactly one
// "exit"; a party that comes later is told the session is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/broker/exit.hpp"
#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/resize.hpp"
#include "daemon/host_fixture.hpp"
#include "proto/emit.hpp"
#include "spawn_fixture.hpp"

namespace kiv::test {
namespace {

using host::Clock;
using host::ControllerItem;

class HostExitRace : public HostTest {
 protected:
  // The session's end as its exit waiter runs it once the child's output has landed.
  void end_session() {
    broker::send_exit_to_parties(output(), exit_);
    broker::end_session_attach(*output().lock(), records_);
  }
  bool attach_fields_cleared() {
    const info::InfoJson r = record();
    return !r.driven_by && !r.controlled && r.viewer_count == 0u;
  }

  broker::ResumeRecords records_;
  const frame::Envelope exit_ = catalogue::envelope(catalogue::kind::exit, catalogue::ExitEvent{kSession, 0});
};

// What a test-drained queue holds now, in order.
template <class T>
std::vector<T> drain(host::QueueReceiver<T>& q) {
  std::vector<T> got;
  while (auto item = q.recv_until(Clock::now())) got.push_back(std::move(*item));
  return got;
}

TEST_F(HostExitRace, ASubscribeOvertakenByTheEndOfItsSessionIsToldTheSessionIsGone) {
  emit::Capture capture;
  host::append_output(*output().lock(), "last words", Clock::now());
  const host::FindSession find = table();
  bool ended = false;
  // The session ends after the look-up found it and before the subscribe attaches.
  const host::FindSession overtaken = [&](std::uint64_t id) {
    auto found = find(id);
    if (!std::exchange(ended, true)) end_session();
    return found;
  };
  for (const char* intent : {"viewer", "control", "take"}) {
    SCOPED_TRACE(intent);
    auto p = party();
    auto answered = host::handle_subscribe(subscribe(0, intent, "node-b"), p.conn, overtaken);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().text(), "no such session 7");
    EXPECT_EQ(lines_with(capture, "SUBSCRIBE_REFUSED:").back(),
              "SUBSCRIBE_REFUSED: session=7 by=node-b intent=" + std::string(intent) +
                  " live_sessions=1 reason=no such session 7");
  }
  {
    auto st = output().lock();
    EXPECT_FALSE(st->controller.has_value());
    EXPECT_TRUE(st->viewers.empty());
  }
  EXPECT_TRUE(attach_fields_cleared());
}

TEST_F(HostExitRace, OutputHeldByAResizeReachesThePartiesBeforeTheirExitAndNothingFollowsIt) {
  auto p = party();
  host::QueueReceiver<ControllerItem> items;
  host::QueueReceiver<codec::EncodedFrame> viewer;
  {
    auto st = output().lock();
    items = install_controller(*st, p.conn, std::nullopt);
    viewer = install_viewer(*st, p.conn, 16).first;
    host::append_output(*st, "before ", Clock::now());
    ASSERT_TRUE(host::open_transition(*st, 30, 100).has_value());
    host::append_output(*st, "held", Clock::now());
  }
  end_session();
  // The resize request finishes after the end.
  host::commit_resize(*output().lock(), 30, 100);

  const auto seen = drain(viewer);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(output_of(seen[0]).seq, 0u);
  const Output synced = output_of(seen[1]);
  EXPECT_TRUE(synced.sync);
  EXPECT_EQ(synced.seq, 1u);
  EXPECT_NE(synced.bytes.find("before held"), std::string::npos) << synced.bytes;
  EXPECT_EQ(decoded(seen[2]).kind, "exit");

  const auto queued = drain(items);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].kind, ControllerItem::Kind::Live);
  EXPECT_EQ(queued[1].kind, ControllerItem::Kind::Sync);
  EXPECT_EQ(queued[1].seq, 1u);
  EXPECT_EQ(queued[2].kind, ControllerItem::Kind::Exit);
  EXPECT_FALSE(output().lock()->resize.has_value());
}

TEST_F(HostExitRace, APartyLeavingAfterTheEndLeavesTheAttachFieldsCleared) {
  auto a = party();
  auto b = party();
  auto c = party();
  host::QueueReceiver<ControllerItem> items;
  std::vector<host::QueueReceiver<codec::EncodedFrame>> viewers;
  {
    auto st = output().lock();
    items = install_controller(*st, c.conn, "node-c");
    viewers.push_back(install_viewer(*st, a.conn, 16).first);
    viewers.push_back(install_viewer(*st, b.conn, 16).first);
    host::publish_viewer_count(*st);
  }
  EXPECT_EQ(record().viewer_count, 2u);
  end_session();
  ASSERT_TRUE(attach_fields_cleared());
  // Requests that found the session before it ended leave after it.
  host::session_detach(*output().lock(), *a.conn);
  host::unsubscribe_conn(*output().lock(), *c.conn, std::nullopt);
  EXPECT_TRUE(attach_fields_cleared()) << "viewer_count " << record().viewer_count.value_or(99);
}

// Many short sessions on a real broker, each with its requester as
// controller and viewers that subscribe while it ends.
class ExitRaceStress : public SpawnTest {
 protected:
  static constexpr int kWorkers = 4;
  static constexpr int kSessionsPerWorker = 25;
  static constexpr int kViewers = 8;
  // Told to go just after the viewers asked, the child ends among their attaches.
  static constexpr const char* kScript = "read go; echo one; echo two; echo three; exit 3";

  struct Worker {
    std::string endpoint;
    Client controller;
    std::vector<Client> viewers;
  };

  Worker worker(int i) {
    Worker w{"racer" + std::to_string(i), client(), {}};
    auto dir = perch::perch_dir(w.endpoint).value();
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(info::update_info_locked(dir, info::new_info_json(w.endpoint, "t", 1, "s", "agent")).has_value());
    for (int v = 0; v < kViewers; ++v) w.viewers.push_back(client());
    return w;
  }
};

// Frames on `c` until `done` holds for what was read, or until a read fails
// (the stream's read time-out); then the last frame has an empty kind.
template <class Done>
std::vector<frame::Envelope> read_until(Client& c, Done done) {
  std::vector<frame::Envelope> seen;
  while (true) {
    auto env = codec::read_frame(c.stream);
    if (!env) {
      seen.push_back(frame::Envelope{});
      return seen;
    }
    seen.push_back(std::move(*env));
    if (done(seen)) return seen;
  }
}

bool has_kind(const std::vector<frame::Envelope>& frames, std::string_view kind) {
  return std::ranges::any_of(frames, [&](const auto& f) { return f.kind == kind; });
}

std::size_t count_kind(const std::vector<frame::Envelope>& frames, std::string_view kind) {
  return static_cast<std::size_t>(std::ranges::count_if(frames, [&](const auto& f) { return f.kind == kind; }));
}

std::string kinds(const std::vector<frame::Envelope>& frames) {
  std::string out;
  for (const auto& f : frames) out += (f.kind.empty() ? std::string("<none>") : f.kind) + " ";
  return out;
}

// A probe that is always answered: what the party is sent after its "exit"
// and before that answer.
std::vector<frame::Envelope> after_exit(Client& c) {
  c.send("stall-evicts", nullptr);
  auto seen = read_until(c, [](const auto& s) { return s.back().kind == "stall-evicts-reply"; });
  seen.pop_back();
  return seen;
}

// What is wrong with one party's frames of session `sid`, whose controller
// saw its output end at `last_seq`; empty when nothing is.
std::string judge_party(const std::vector<frame::Envelope>& frames, const std::vector<frame::Envelope>& later,
                        std::uint64_t sid, std::uint64_t last_seq) {
  if (has_kind(frames, "")) return "no frame within the read time-out: " + kinds(frames);
  for (const auto& f : frames) {
    if (f.payload.value("session_id", sid) != sid) return "a frame of another session: " + kinds(frames);
  }
  if (count_kind(frames, "exit") != 1) return "not one exit: " + kinds(frames);
  if (!later.empty()) return "frames after the exit: " + kinds(later);
  const auto exit_at = std::ranges::find_if(frames, [](const auto& f) { return f.kind == "exit"; });
  if (std::any_of(exit_at, frames.end(), [](const auto& f) { return f.kind == "output" || f.kind == "size"; }))
    return "output after the exit: " + kinds(frames);
  if (catalogue::read<catalogue::ExitEvent>(exit_at->payload).value_or(catalogue::ExitEvent{}).code != 3) return "wrong exit code";
  const Printed p = printed(frames);
  if (p.seqs.empty() || !consecutive(p.seqs) || p.seqs.back() != last_seq)
    return "output not whole up to seq " + std::to_string(last_seq) + ": " + kinds(frames);
  return {};
}

TEST_F(ExitRaceStress, EveryPartyAttachedAtTheEndGetsAllItsOutputThenOneExit) {
  std::vector<Worker> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(worker(i));
  std::atomic<bool> failed{false};
  std::atomic<int> attached_viewers{0};

  auto run = [&](Worker& w) {
    for (int n = 0; n < kSessionsPerWorker && !failed; ++n) {
      auto fail = [&](const std::string& what) {
        failed = true;
        ADD_FAILURE() << w.endpoint << " session " << n << ": " << what;
      };
      w.controller.send("spawn", spawn_payload({"sh", "-c", kScript}, w.endpoint));
      auto mine = read_until(w.controller, [](const auto& s) { return s.back().kind == "spawned"; });
      if (mine.back().kind != "spawned") return fail("no spawned: " + kinds(mine));
      const std::uint64_t sid = spawned_of(mine.back()).session_id;
      // The viewers ask while the child prints and ends.
      for (auto& v : w.viewers)
        v.send("subscribe", frame::Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
      w.controller.send("input", frame::Json{{"session_id", sid}, {"data_b64", enc::b64_encode("go\n")}});

      auto rest = read_until(w.controller, [](const auto& s) { return s.back().kind == "exit"; });
      mine.insert(mine.end(), rest.begin(), rest.end());
      // The controller was there from the start: it has every byte.
      const Printed whole = printed(mine);
      if (whole.seqs.empty() || whole.seqs.front() != 0 || whole.text.find("three") == std::string::npos)
        return fail("the controller's output: " + whole.text + " (" + kinds(mine) + ")");
      const std::uint64_t last_seq = whole.seqs.back();
      if (auto wrong = judge_party(mine, after_exit(w.controller), sid, last_seq); !wrong.empty())
        return fail("controller: " + wrong);

      for (auto& v : w.viewers) {
        auto seen = read_until(v, [](const auto& s) {
          return has_kind(s, "") || has_kind(s, "error") || (has_kind(s, "subscribed") && has_kind(s, "exit"));
        });
        const auto reply =
            std::ranges::find_if(seen, [](const auto& f) { return f.kind == "subscribed" || f.kind == "error"; });
        if (reply == seen.end()) return fail("viewer: no answer: " + kinds(seen));
        if (reply->kind == "error") {
          if (reply->payload.value("message", "") != "no such session " + std::to_string(sid))
            return fail("viewer: " + reply->payload.dump());
          if (seen.size() != 1) return fail("a refused viewer was sent " + kinds(seen));
          continue;
        }
        if (reply->payload.value("role", "") != "viewer") return fail("viewer: " + reply->payload.dump());
        seen.erase(reply);
        if (auto wrong = judge_party(seen, after_exit(v), sid, last_seq); !wrong.empty())
          return fail("viewer: " + wrong);
        ++attached_viewers;
      }
      // The end's bookkeeping follows the last "exit" and nothing undoes it.
      const auto dir = perch::perch_dir(w.endpoint).value();
      if (!wait_until([&] {
            auto r = info::read_info_json(dir);
            return r && !r->driven_by && !r->controlled && r->viewer_count == 0u;
          }))
        return fail("attach fields left set after the end");
    }
  };
  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.emplace_back([&run, &w] { run(w); });
  }
  EXPECT_GT(attached_viewers.load(), 0);
}

}  // namespace
}  // namespace kiv::test

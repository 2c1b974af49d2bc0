// Hosted sessions of a running daemon, driven as a client drives them: raw
// connections on the broker socket of a daemon started with `kiv node start`
// on a home of the test's own, asking for sessions of real programs and
// attaching to them as controllers and viewers. Each case ends its sessions,
// stops its daemon and checks that none of their processes remains.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "daemon/daemon.hpp"
#include "daemon/lifecycle/presence.hpp"
#include "e2e/daemon_fixture.hpp"
#include "daemon/spawn_fixture.hpp"
#include "daemon/transport.hpp"
#include "platform/proc.hpp"

namespace kiv::test {
namespace {


class SessionE2e : public DaemonFixture {
 protected:
  void SetUp() override { start(); }

  void TearDown() override {
    // Sessions first, while the daemon can still end them; then the daemon.
    if (!children_.empty() && daemon::daemon_alive()) {
      auto c = client();
      for (auto& [session, pid] : children_) c.send("kill", frame::Json{{"session_id", session}});
      c.send("stall-evicts", nullptr);
      c.first("stall-evicts-reply");
    }
    stop_daemon();
    for (auto& [session, pid] : children_) {
      EXPECT_TRUE(wait_until([&] { return proc::pid_gone(pid); })) << "session " << session << " child " << pid;
      if (!proc::pid_gone(pid)) proc::terminate_pid(pid);
    }
  }

  // A raw connection on the daemon's broker socket, after its hello.
  Client client() {
    auto stream = transport::connect(daemon::broker_socket_name());
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().text()) << "\n" << log();
    EXPECT_TRUE(transport::transport_hello_connect(*stream, frame::Role::Brain));
    stream->set_read_timeout(std::chrono::seconds(20));
    return Client{std::move(*stream)};
  }

  // Asks for a session of `argv` on `c` and remembers its child.
  catalogue::Spawned spawn(Client& c, const std::vector<std::string>& argv, std::string_view endpoint) {
    c.send("spawn", spawn_payload(argv, endpoint));
    return remember(spawned_of(c.first("spawned")));
  }
  catalogue::Spawned remember(const catalogue::Spawned& s) {
    if (s.pid) children_.emplace_back(s.session_id, *s.pid);
    return s;
  }

  // A new connection attached to `session` as a viewer.
  Client viewer_of(std::uint64_t session) {
    Client c = client();
    c.send("subscribe", subscribe(session, 0, "viewer"));
    EXPECT_EQ(c.first("subscribed").payload.value("role", ""), "viewer");
    return c;
  }

  static frame::Json subscribe(std::uint64_t session, std::uint64_t from_seq, std::string_view intent,
                               std::optional<std::string> by = {}) {
    frame::Json p{{"session_id", session}, {"from_seq", from_seq}, {"intent", std::string(intent)}};
    if (by) p["by"] = *by;
    return p;
  }
  static frame::Json input(std::uint64_t session, std::string_view bytes) {
    return frame::Json{{"session_id", session}, {"data_b64", enc::b64_encode(bytes)}};
  }

  // Frames on `c` until its printed output holds `text`.
  static std::vector<frame::Envelope> until_printed(Client& c, std::string_view text) {
    std::vector<frame::Envelope> frames;
    while (printed(frames).text.find(text) == std::string::npos) {
      frames.push_back(c.next());
      if (frames.back().kind.empty() || frames.back().kind == "exit") break;
    }
    return frames;
  }

  std::vector<std::pair<std::uint64_t, std::uint32_t>> children_;  // (session, child pid)
};

TEST_F(SessionE2e, ASpawnedChildsOutputAndExitCodeReachItsRequester) {
  auto c = client();
  c.send("spawn", spawn_payload({"sh", "-c", "echo hi; exit 3"}, "e2e-one"));
  auto frames = c.until("exit");
  const auto spawned = std::ranges::find_if(frames, [](const auto& f) { return f.kind == "spawned"; });
  ASSERT_NE(spawned, frames.end()) << log();
  remember(spawned_of(*spawned));
  EXPECT_NE(printed(frames).text.find("hi"), std::string::npos);
  EXPECT_EQ(frames.back().payload.value("session_id", 0u), spawned_of(*spawned).session_id);
  EXPECT_EQ(exit_code(frames.back()), 3);
}

TEST_F(SessionE2e, TwoConcurrentSpawnsForOneEndpointGiveOneSession) {
  auto a = client();
  auto b = client();
  a.send("spawn", spawn_payload({"cat"}, "e2e-twice"));
  b.send("spawn", spawn_payload({"cat"}, "e2e-twice"));
  const auto first = remember(spawned_of(a.first("spawned")));
  const auto second = spawned_of(b.first("spawned"));
  EXPECT_EQ(first.session_id, second.session_id);
  EXPECT_EQ(first.pid, second.pid);
  b.send("sessions", nullptr);
  const auto listing = b.first("sessions-reply");
  EXPECT_EQ(listing.payload.at("sessions").size(), 1u) << listing.payload.dump();
}

TEST_F(SessionE2e, InputEchoesToTheControllerAndViewersAndATakeDisplacesTheController) {
  auto owner = client();
  const auto cat = spawn(owner, {"cat"}, "e2e-cat");
  auto viewer = viewer_of(cat.session_id);

  // The terminal echoes the line and cat prints it again: both see both, in
  // order, each frame one sequence number after the last.
  owner.send("input", input(cat.session_id, "hello\n"));
  const Printed to_owner = printed(until_printed(owner, "hello\r\nhello\r\n"));
  const Printed to_viewer = printed(until_printed(viewer, "hello\r\nhello\r\n"));
  EXPECT_EQ(to_owner.text, "hello\r\nhello\r\n");
  EXPECT_EQ(to_owner.seqs, to_viewer.seqs);
  EXPECT_EQ(to_owner.text, to_viewer.text);
  ASSERT_FALSE(to_owner.seqs.empty());
  EXPECT_EQ(to_owner.seqs.front(), 0u);
  EXPECT_TRUE(consecutive(to_owner.seqs));

  // A named controller, then another party taking the controls from it.
  auto alice = client();
  alice.send("subscribe", subscribe(cat.session_id, to_owner.seqs.back() + 1, "control", "alice"));
  EXPECT_EQ(alice.first("subscribed").payload.value("role", ""), "controller");
  auto bob = client();
  bob.send("subscribe", subscribe(cat.session_id, to_owner.seqs.back() + 1, "take", "bob"));
  EXPECT_EQ(bob.first("subscribed").payload.value("role", ""), "took_control");
  const frame::Envelope displaced = alice.first("displaced");
  EXPECT_EQ(displaced.payload.value("by", ""), "bob");
  EXPECT_EQ(displaced.payload.value("session_id", 0u), cat.session_id);

  // The new controller's input reaches the viewer, numbered on from before.
  bob.send("input", input(cat.session_id, "again\n"));
  const Printed later = printed(until_printed(viewer, "again\r\nagain\r\n"));
  ASSERT_FALSE(later.seqs.empty());
  EXPECT_EQ(later.seqs.front(), to_owner.seqs.back() + 1);
  EXPECT_TRUE(consecutive(later.seqs));
  EXPECT_EQ(printed(until_printed(bob, "again\r\nagain\r\n")).seqs, later.seqs);
}

TEST_F(SessionE2e, AResizeReachesTheChildAndTheViewers) {
  auto owner = client();
  const auto shell = spawn(owner, {"sh"}, "e2e-shell");
  auto viewer = viewer_of(shell.session_id);

  owner.send("resize", frame::Json{{"session_id", shell.session_id}, {"rows", 30}, {"cols", 100}});
  const frame::Envelope size = viewer.first("size");
  // The first "size" may be the attach's own (24 x 80); the resize sends another.
  const frame::Envelope resized = size.payload.value("rows", 0) == 30 ? size : viewer.first("size");
  EXPECT_EQ(resized.payload.value("rows", 0), 30);
  EXPECT_EQ(resized.payload.value("cols", 0), 100);

  owner.send("input", input(shell.session_id, "stty size\n"));
  EXPECT_NE(printed(until_printed(owner, "30 100")).text.find("30 100"), std::string::npos) << log();
  // A viewer may not resize.
  viewer.send("resize", frame::Json{{"session_id", shell.session_id}, {"rows", 10}, {"cols", 10}});
  EXPECT_EQ(error_text(viewer.first("error")), "resize is controller-exclusive: only the interactive controller may resize");
}

TEST_F(SessionE2e, AttachingFromASequenceNumberReplaysOrRepaintsOnceItLeftTheRing) {
  auto owner = client();
  // One short line every fraction of a millisecond: many small chunks.
  const auto ticker =
      spawn(owner, {"perl", "-e", "$| = 1; for (my $i = 0; ; $i++) { print \"tick$i\\n\"; select(undef, undef, undef, 0.0002) }"},
            "e2e-ticker");
  // Read on until the ring (4096 chunks) has let go of the first ones.
  std::uint64_t last = 0;
  while (last < 4096 + 200) {
    const frame::Envelope f = owner.next();
    ASSERT_FALSE(f.kind.empty());
    if (f.kind == "output") last = f.payload.value("seq", 0u);
  }
  // The first output an attach gets after its "size": a replay starts at the
  // asked chunk, still in the ring; a chunk gone from it gets the screen.
  auto first_output = [&](std::uint64_t from_seq) {
    auto c = client();
    c.send("subscribe", subscribe(ticker.session_id, from_seq, "viewer"));
    auto frames = c.until("output");
    EXPECT_NE(std::ranges::find_if(frames, [](const auto& f) { return f.kind == "size"; }), frames.end());
    return catalogue::read<catalogue::OutputEvent>(frames.back().payload).value_or(catalogue::OutputEvent{});
  };
  const catalogue::OutputEvent replayed = first_output(last - 10);
  EXPECT_EQ(replayed.seq, last - 10);
  EXPECT_FALSE(replayed.sync);
  const catalogue::OutputEvent repainted = first_output(1);
  EXPECT_TRUE(repainted.sync);
  EXPECT_GE(repainted.seq, last);
  auto repaint = enc::b64_decode(repainted.data_b64);
  ASSERT_TRUE(repaint);
  EXPECT_NE(std::string(enc::as_text(*repaint)).find("tick"), std::string::npos);
}

TEST_F(SessionE2e, AViewerBeyondTheCapIsRefused) {
  auto owner = client();
  const auto cat = spawn(owner, {"cat"}, "e2e-capped");
  auto many = client();
  for (int i = 0; i < 32; ++i) {
    many.send("subscribe", subscribe(cat.session_id, 0, "viewer", "v" + std::to_string(i)));
    ASSERT_EQ(many.first("subscribed").payload.value("role", ""), "viewer") << i;
  }
  auto one_more = client();
  one_more.send("subscribe", subscribe(cat.session_id, 0, "viewer", "late"));
  const frame::Envelope refused = one_more.first("subscribed");
  EXPECT_EQ(refused.payload.value("role", ""), "busy_controlled");
  EXPECT_EQ(refused.payload.value("by", ""), "viewer cap reached");
}

}  // namespace
}  // namespace kiv::test

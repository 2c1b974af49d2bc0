// Session spawn on a real broker with real pseudo-consoles: the answer and
// the traced phases of a spawn, the single-flight gate per endpoint (one
// session for concurrent spawns, the typed conflict of spawn-fresh, waiting
// for a claim in flight, taking over a wedged one), the reap of a dead live
// session before a new spawn, failures, and the settings the spawn reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "daemon/broker/settings.hpp"
#include "daemon/broker/spawn.hpp"
#include "platform/proc.hpp"
#include "proto/emit.hpp"
#include "spawn_fixture.hpp"

namespace kiv::test {
namespace {

using std::chrono::milliseconds;

// The phases traced for `endpoint`, in order.
std::vector<std::string> phases(const emit::Capture& capture, std::string_view endpoint) {
  const std::string prefix = "SPAWN_PHASE:" + std::string(endpoint) + " phase=";
  std::vector<std::string> seen;
  for (const auto& line : capture.lines()) {
    if (!line.starts_with(prefix)) continue;
    std::string rest = line.substr(prefix.size());
    seen.push_back(rest.substr(0, rest.find(' ')));
  }
  return seen;
}

std::size_t index_of(const std::vector<frame::Envelope>& frames, std::string_view kind) {
  return static_cast<std::size_t>(
      std::ranges::find_if(frames, [&](const frame::Envelope& f) { return f.kind == kind; }) - frames.begin());
}

TEST_F(SpawnTest, SpawnAnswersSpawnedThenOutputThenExitWithTheChildsCode) {
  emit::Capture capture;
  auto c = client();
  c.send("spawn", spawn_payload({"sh", "-c", "echo hi; exit 3"}));
  auto frames = c.until("exit");

  const std::size_t at = index_of(frames, "spawned");
  ASSERT_LT(at, frames.size() - 1) << "no \"spawned\" before \"exit\"";
  const catalogue::Spawned spawned = spawned_of(frames[at]);
  EXPECT_EQ(spawned.session_id, 1u);
  ASSERT_TRUE(spawned.pid.has_value());

  const Printed out = printed(frames);
  EXPECT_NE(out.text.find("hi"), std::string::npos) << out.text;
  ASSERT_FALSE(out.seqs.empty());
  EXPECT_EQ(out.seqs.front(), 0u);
  EXPECT_TRUE(consecutive(out.seqs));

  EXPECT_EQ(frames.back().payload.value("session_id", 0u), spawned.session_id);
  EXPECT_EQ(exit_code(frames.back()), 3);
  EXPECT_EQ(rows(), 0u);
  EXPECT_FALSE(broker::live_session_of(*state_, kSpawnEndpoint));
  EXPECT_TRUE(no_claims());

  const std::vector<std::string> expected{"received",     "gate_claimed", "pty_creating",      "pty_created",
                                          "input_writer", "log_ready",    "drain_armed",       "waiter_armed",
                                          "translation_ready", "row_inserted", "row_removed"};
  EXPECT_EQ(phases(capture, kSpawnEndpoint), expected) << capture.text();
  const auto created = lines_with(capture, "SPAWN_PHASE:spawnee phase=pty_created ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].ends_with(" pid=Some(" + std::to_string(*spawned.pid) + ")")) << created[0];
  const auto received = lines_with(capture, "SPAWN_PHASE:spawnee phase=received ");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].ends_with(" fresh=false")) << received[0];
}

TEST_F(SpawnTest, SpawnOfAMissingProgramFailsAndLeavesNothingBehind) {
  emit::Capture capture;
  auto c = client();
  c.send("spawn", spawn_payload({"/nonexistent/kiv-no-such-program"}));
  const std::string text = error_text(c.next());
  EXPECT_TRUE(text.starts_with("spawn failed: failed to spawn a child under the pty: ")) << text;
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(no_claims());
  const std::vector<std::string> expected{"received", "gate_claimed", "pty_creating", "pty_failed"};
  EXPECT_EQ(phases(capture, kSpawnEndpoint), expected) << capture.text();
  // The claim is gone: the next spawn of the endpoint goes ahead at once.
  EXPECT_EQ(spawn(c, {"cat"}).session_id, 1u);
}

TEST_F(SpawnTest, BadSpawnPayloadsAreAnsweredWithTheDecoderError) {
  struct Case {
    const char* name;
    frame::Json payload;
    const char* error;
  };
  const Case cases[] = {
      {"no program", frame::Json{{"rows", 24}, {"cols", 80}}, "bad spawn payload: missing field `program`"},
      {"no size", frame::Json{{"program", "cat"}}, "bad spawn payload: missing field `rows`"},
      {"args not a list", frame::Json{{"program", "cat"}, {"args", "x"}, {"rows", 24}, {"cols", 80}},
       "bad spawn payload: "},
      {"rows beyond 16 bits", frame::Json{{"program", "cat"}, {"rows", 70000}, {"cols", 80}}, "bad spawn payload: "},
  };
  auto c = client();
  for (const char* kind : {"spawn", "spawn-fresh"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + k.name);
      c.send(kind, k.payload);
      const std::string text = error_text(c.next());
      EXPECT_TRUE(text.starts_with(k.error)) << text;
      EXPECT_GT(text.size(), std::string_view("bad spawn payload: ").size()) << text;
    }
  }
  EXPECT_EQ(rows(), 0u);
}

TEST_F(SpawnTest, TwoConcurrentSpawnsForOneEndpointGiveOneSession) {
  emit::Capture capture;
  auto a = client();
  auto b = client();
  a.send("spawn", spawn_payload({"cat"}));
  b.send("spawn", spawn_payload({"cat"}));
  const catalogue::Spawned first = spawned_of(a.first("spawned"));
  const catalogue::Spawned second = spawned_of(b.first("spawned"));
  EXPECT_EQ(first.session_id, second.session_id);
  EXPECT_EQ(first.pid, second.pid);
  EXPECT_EQ(rows(), 1u);
  const auto dedup = lines_with(capture, "SPAWN_DEDUP:");
  ASSERT_EQ(dedup.size(), 1u) << capture.text();
  EXPECT_EQ(dedup[0], "SPAWN_DEDUP:spawnee: endpoint already has a live session " +
                          std::to_string(first.session_id) +
                          " — single-flight wake no-op ack [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]");
}

TEST_F(SpawnTest, SpawnFreshOnALiveEndpointAnswersSpawnConflictAndCreatesNothing) {
  emit::Capture capture;
  auto a = client();
  const catalogue::Spawned live = spawn(a, {"cat"});
  auto b = client();
  b.send("spawn-fresh", spawn_payload({"cat"}));
  const frame::Envelope answer = b.next();
  ASSERT_EQ(answer.kind, "spawn-conflict") << answer.payload.dump();
  const auto conflict = catalogue::read<catalogue::SpawnConflict>(answer.payload).value();
  EXPECT_EQ(conflict.session_id, live.session_id);
  EXPECT_EQ(conflict.endpoint, kSpawnEndpoint);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(lines_with(capture, "SPAWN_FRESH_CONFLICT:"),
            std::vector<std::string>{"SPAWN_FRESH_CONFLICT:spawnee: endpoint already has a live session " +
                                     std::to_string(live.session_id) +
                                     " — typed conflict, no session created [REQ-SPAWN-FRESH-TRUTHFUL]"});
  // An endpoint without a live session gets a new one from spawn-fresh.
  EXPECT_NE(spawn(b, {"cat"}, "fresh-one", "spawn-fresh").session_id, live.session_id);
  EXPECT_EQ(rows(), 2u);
}

TEST_F(SpawnTest, SpawnsWithoutAnEndpointNeverShareASession) {
  auto c = client();
  const auto one = spawn(c, {"cat"}, "");
  const auto two = spawn(c, {"cat"}, "");
  EXPECT_NE(one.session_id, two.session_id);
  EXPECT_EQ(rows(), 2u);
  EXPECT_TRUE(no_claims());
}

TEST_F(SpawnTest, ALiveClaimIsWaitedForAndAWedgedOneIsTakenOver) {
  emit::Capture capture;
  auto c = client();
  const auto now = broker::Clock::now();
  {
    std::lock_guard held(state_->spawn_claims.mu);
    state_->spawn_claims.by_endpoint["held"] = broker::SpawnClaim{"pty_creating", now, 99};
    state_->spawn_claims.by_endpoint["wedged"] = broker::SpawnClaim{"log_ready", now - milliseconds(31000), 41};
  }

  // A claim of another spawn still within its ceiling: this one waits.
  c.send("spawn", spawn_payload({"cat"}, "held"));
  ASSERT_TRUE(wait_until([&] { return !phases(capture, "held").empty(); }));
  EXPECT_FALSE(wait_until([&] { return rows() > 0; }, milliseconds(300)));
  {
    std::lock_guard held(state_->spawn_claims.mu);
    state_->spawn_claims.by_endpoint.erase("held");
  }
  state_->spawn_claims.released.notify_all();
  EXPECT_EQ(spawned_of(c.first("spawned")).session_id, 1u);

  // A claim past the ceiling of its phase is taken over.
  EXPECT_EQ(spawn(c, {"cat"}, "wedged").session_id, 2u);
  const auto takeover = lines_with(capture, "SPAWN_WEDGE_TAKEOVER:");
  ASSERT_EQ(takeover.size(), 1u) << capture.text();
  EXPECT_TRUE(takeover[0].starts_with("SPAWN_WEDGE_TAKEOVER:wedged: claim gen 41 wedged in phase log_ready for "))
      << takeover[0];
  EXPECT_TRUE(takeover[0].ends_with("ms (ceiling 30000ms) — taking over [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]"))
      << takeover[0];
  // The claim goes when the spawn that holds it returns, just after its answer.
  EXPECT_TRUE(wait_until([&] { return no_claims(); }));
}

TEST_F(SpawnTest, ADeadAdapterSessionIsReapedBeforeANewSpawn) {
  ScopedEnv grace("KIV_SPAWN_CLIENT_GRACE_MS", "0");
  emit::Capture capture;
  auto a = client();
  a.send("spawn", spawn_payload({"sleep", "60"}, kSpawnEndpoint, "fake-harness"));
  const catalogue::Spawned dead = spawned_of(a.first("spawned"));

  // Past the (zero) grace with no live client process under it: dead.
  auto b = client();
  b.send("spawn", spawn_payload({"cat"}));
  const catalogue::Spawned fresh = spawned_of(b.first("spawned"));
  EXPECT_NE(fresh.session_id, dead.session_id);
  EXPECT_EQ(exit_code(a.first("exit")), 128 + 9);
  EXPECT_FALSE(has_row(dead.session_id));
  EXPECT_TRUE(has_row(fresh.session_id));
  EXPECT_EQ(lines_with(capture, "SPAWN_ZOMBIE_REAP:"),
            std::vector<std::string>{"SPAWN_ZOMBIE_REAP:spawnee: claimed session " + std::to_string(dead.session_id) +
                                     " has a dead client tree — reaping before honest respawn "
                                     "[REQ-ENDPOINT-CYCLE-HONEST]"});
  EXPECT_TRUE(lines_with(capture, "SPAWN_ZOMBIE_FORCE_DETABLE:").empty());
}

TEST_F(SpawnTest, ADeadSessionThatNoWaiterReapsIsDetabledByTheSpawn) {
  emit::Capture capture;
  auto a = client();
  const catalogue::Spawned dead = spawn_with("KIV_TEST_EXIT_WAITER_SUPPRESSED", a, {"sh", "-c", "exit 0"});
  ASSERT_TRUE(dead.pid);
  ASSERT_TRUE(wait_until([&] { return proc::pid_gone(*dead.pid); }));
  EXPECT_TRUE(has_row(dead.session_id));
  const std::uint64_t before = stamp_gen();

  auto b = client();
  const catalogue::Spawned fresh = spawn(b, {"cat"});
  EXPECT_NE(fresh.session_id, dead.session_id);
  EXPECT_FALSE(has_row(dead.session_id));
  EXPECT_EQ(stamp_gen(), before + 1);
  EXPECT_EQ(lines_with(capture, "SPAWN_ZOMBIE_FORCE_DETABLE:"),
            std::vector<std::string>{"SPAWN_ZOMBIE_FORCE_DETABLE:spawnee: exit-waiter never reaped dead session " +
                                     std::to_string(dead.session_id) + " — de-tabled directly"});
}

TEST_F(SpawnTest, LiveSessionOfNamesTheFirstRowOfTheEndpoint) {
  EXPECT_FALSE(broker::live_session_of(*state_, kSpawnEndpoint));
  auto c = client();
  const auto one = spawn(c, {"cat"}, "other");
  const auto two = spawn(c, {"cat"});
  EXPECT_EQ(broker::live_session_of(*state_, kSpawnEndpoint), two.session_id);
  EXPECT_EQ(broker::live_session_of(*state_, "other"), one.session_id);
  EXPECT_FALSE(broker::live_session_of(*state_, "nobody"));
}

TEST(SpawnLiveness, DeadSessionsFollowTheLivenessRules) {
  auto start = [](std::vector<std::string> argv) {
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return pty::spawn_pty_child(program, argv, std::nullopt, {}, pty::pty_size(24, 80)).value();
  };
  auto ended = start({"true"});
  ASSERT_TRUE(wait_until([&] {
    auto w = pty::wait_child(*ended, milliseconds(100));
    return w && w->has_value();
  }));
  auto sleeper = start({"sleep", "60"});
  auto parent = start({"sh", "-c", "sleep 60; true"});
  const auto parent_pid = pty::child_pid(*parent).value();
  ASSERT_TRUE(wait_until([&] { return !proc::descendant_pids(parent_pid).empty(); }));

  const milliseconds grace(30000);
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
    bool adapter;
    milliseconds age;
    bool dead;
  };
  const Case cases[] = {
      {"no pid, however old", std::nullopt, true, milliseconds(3600000), false},
      {"its child has ended", pty::child_pid(*ended), false, milliseconds(0), true},
      {"alive, no adapter, long past the grace", pty::child_pid(*sleeper), false, milliseconds(3600000), false},
      {"alive adapter session within the grace", pty::child_pid(*sleeper), true, grace - milliseconds(1), false},
      {"alive adapter session at the grace, nothing under it", pty::child_pid(*sleeper), true, grace, true},
      {"alive adapter session with a live process under it", parent_pid, true, milliseconds(3600000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(broker::is_dead_session(broker::LiveSession{1, c.pid, c.adapter, c.age}, grace), c.dead);
  }
  for (auto* s : {&ended, &sleeper, &parent}) pty::kill_child(**s);
}

TEST(SpawnSettings, SettingTextsAreWholeUnsignedDecimals) {
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"250", 250},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+250", std::nullopt},
      {"-1", std::nullopt},
      {" 250", std::nullopt},
      {"250 ", std::nullopt},
      {"250ms", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text ? std::string("\"") + std::string(*text) + "\"" : std::string("unset"));
    EXPECT_EQ(broker::parse_setting(text), value);
  }
}

TEST(SpawnSettings, WedgeCeilingsAndTheirClamp) {
  const std::pair<std::uint64_t, std::int64_t> clamps[] = {
      {0, 50}, {10, 50}, {50, 50}, {51, 51}, {1000, 1000}, {600000, 600000}, {600001, 600000}, {10000000, 600000}};
  for (const auto& [asked, ms] : clamps) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(broker::clamp_wedge_ceiling(asked), milliseconds(ms));
  }
  struct Case {
    const char* phase;
    std::optional<milliseconds> override;
    std::int64_t ms;
  };
  const Case ceilings[] = {
      {"pty_creating", std::nullopt, 120000}, {"gate_claimed", std::nullopt, 30000},
      {"log_ready", std::nullopt, 30000},     {"translation_ready", std::nullopt, 30000},
      {"pty_creating", milliseconds(50), 50}, {"drain_armed", milliseconds(600000), 600000},
  };
  for (const Case& c : ceilings) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(broker::phase_ceiling(c.phase, c.override), milliseconds(c.ms));
  }
}

TEST(SpawnSettings, ClientGraceComesFromItsVariable) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 30000}, {"250", 250}, {"0", 0}, {"abc", 30000}, {"", 30000}, {"-5", 30000}};
  for (const auto& [value, ms] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    ScopedEnv grace("KIV_SPAWN_CLIENT_GRACE_MS", value);
    EXPECT_EQ(broker::client_grace(), milliseconds(ms));
  }
}

}  // namespace
}  // namespace kiv::test

// The engine-room record, its live state, and the gate ledger of its doors.
#include "store/trust/engineroom.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/test_child.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/empower.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace engineroom;

constexpr std::uint64_t kT = 1'700'000'000'000;

void write_info(bool controlled, std::string session) {
  const fs::path dir = engine_room_perch_dir();
  fs::create_directories(dir);
  auto record = info::new_info_json(std::string(kEngineRoomId), "0", 1, std::move(session), "running");
  record.controlled = controlled;
  ASSERT_TRUE(info::write_info_json(dir, record));
}

// ---- Documents ----

TEST(EngineRoomRecord, DocumentFormsMatchGolden) {
  TempDir d;
  const fs::path file = d.path() / "trust/engine-room.json";
  EngineRoom record{"lab", "claude", {}, kT};
  ASSERT_TRUE(save_engine_room_to(record, file));
  EXPECT_EQ(read_file(file), golden("engineroom/engine-room.json"));
  EXPECT_EQ(load_engine_room_from(file), record);

  record.advertise_to = {"lab", "ops"};
  ASSERT_TRUE(save_engine_room_to(record, file));
  EXPECT_EQ(read_file(file), golden("engineroom/engine-room-advertised.json"));
  EXPECT_EQ(load_engine_room_from(file), record);

  ASSERT_TRUE(save_gate_ledger_to(GateLedger{}, file));
  EXPECT_EQ(read_file(file), golden("engineroom/gate-fresh.json"));
  ASSERT_TRUE(save_gate_ledger_to(GateLedger{3, kT}, file));
  EXPECT_EQ(read_file(file), golden("engineroom/gate.json"));
  EXPECT_EQ(load_gate_ledger_from(file), (GateLedger{3, kT}));
}

TEST(EngineRoomRecord, LoadingTexts) {
  TempDir d;
  const fs::path file = d.path() / "engine-room.json";
  struct Case {
    std::string text;
    std::optional<EngineRoom> want;
  };
  const Case cases[] = {
      {R"({"home_subnet":"lab","adapter":"a","provisioned_ms":5})", EngineRoom{"lab", "a", {}, 5}},
      {R"({"home_subnet":"lab","adapter":"a"})", EngineRoom{"lab", "a", {}, 0}},
      {R"({"home_subnet":"lab","adapter":"a","extra":[1]})", EngineRoom{"lab", "a", {}, 0}},
      {R"({"home_subnet":"lab"})", std::nullopt},
      {R"({"home_subnet":"lab","adapter":"a","adapter":"b"})", std::nullopt},
      {R"({"home_subnet":"lab","adapter":7})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_engine_room_from(file), c.want) << c.text;
  }
  fs::remove(file);
  EXPECT_EQ(load_engine_room_from(file), std::nullopt);
}

TEST(GateLedgerDoc, UnparsableReadsFresh) {
  TempDir d;
  const fs::path file = d.path() / "gate.json";
  for (const char* text : {R"({"failures":-1})", R"({"failures":1,"failures":2})", "[", R"({"failures":"1"})"}) {
    write_file(file, text);
    EXPECT_EQ(load_gate_ledger_from(file), GateLedger{}) << text;
  }
  write_file(file, R"({"failures":2,"other":true})");
  EXPECT_EQ(load_gate_ledger_from(file), (GateLedger{2, 0}));
}

TEST(EngineRoomRecord, ProvisionReplacesWholeAndKeepsLedgers) {
  ScopedHome home;
  ASSERT_TRUE(save_gate_ledger(GateLedger{2, kT}));
  auto first = provision_engine_room(perch::engine_room_path(), "lab", "claude", kT);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->existed);
  ASSERT_TRUE(save_engine_room_to(EngineRoom{"lab", "claude", {"ops"}, kT}, perch::engine_room_path()));
  auto again = provision_engine_room(perch::engine_room_path(), "ops", "other", kT + 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(load_engine_room(), (EngineRoom{"ops", "other", {}, kT + 1}));
  EXPECT_EQ(load_gate_ledger(), (GateLedger{2, kT}));
  ASSERT_TRUE(clear_engine_room());
  EXPECT_EQ(load_engine_room(), std::nullopt);
  EXPECT_TRUE(clear_engine_room());  // missing counts as removed
}

// ---- The reserved id ----

TEST(EngineRoomId, ExactBytesOnly) {
  EXPECT_TRUE(is_engine_room("engine-room"));
  for (const char* id : {"Engine-Room", "engine-room ", " engine-room", "engine", ""}) EXPECT_FALSE(is_engine_room(id));
  EXPECT_EQ(engine_room_reserved_refusal("alpha"), std::nullopt);
  EXPECT_EQ(engine_room_reserved_refusal("engine-room"),
            "'engine-room' is reserved for this node's engine room and is never brought up by hand \xE2\x80\x94 "
            "bring it up with `kiv rc engine-room`, which asks for a member or admin code for its anchor subnet. "
            "Nothing was created.");
}

TEST(EngineRoomLive, OfflineUnlessProvisionedAndControlled) {
  ScopedHome home;
  EXPECT_TRUE(engine_room_offline());
  write_info(true, "s1");
  EXPECT_TRUE(engine_room_offline());  // controlled, but no record
  ASSERT_TRUE(provision_engine_room(perch::engine_room_path(), "lab", "claude", kT));
  EXPECT_FALSE(engine_room_offline());
  EXPECT_FALSE(engine_room_advertised());  // online, empty whitelist
  ASSERT_TRUE(save_engine_room_to(EngineRoom{"lab", "claude", {"lab"}, kT}, perch::engine_room_path()));
  EXPECT_TRUE(engine_room_advertised());
  write_info(false, "s1");
  EXPECT_TRUE(engine_room_offline());
  EXPECT_FALSE(engine_room_advertised());
  fs::remove(engine_room_perch_dir() / "info.json");
  EXPECT_TRUE(engine_room_offline());  // no readable info.json
  EXPECT_EQ(engine_room_session_id(), std::nullopt);
}

TEST(EngineRoomLive, RevokeDropsOnlyTheEngineRoomSession) {
  ScopedHome home;
  EXPECT_TRUE(revoke_engine_room_empowerment("engine-room"));  // no session: nothing to do
  write_info(true, "s1");
  EXPECT_EQ(engine_room_session_id(), "s1");
  ASSERT_TRUE(empower::grant_session_empowerment("s1", "lab"));
  EXPECT_TRUE(revoke_engine_room_empowerment("alpha"));
  EXPECT_TRUE(fs::exists(perch::empowerments_path("s1")));
  EXPECT_TRUE(revoke_engine_room_empowerment("engine-room"));
  EXPECT_FALSE(fs::exists(perch::empowerments_path("s1")));
  EXPECT_TRUE(revoke_engine_room_empowerment("engine-room"));  // already gone
}

TEST(EngineRoomLive, ControllerAndTicket) {
  EXPECT_FALSE(controller_changed(std::nullopt, std::nullopt));
  EXPECT_FALSE(controller_changed(7, 7));
  EXPECT_TRUE(controller_changed(std::nullopt, 7));
  EXPECT_TRUE(controller_changed(7, std::nullopt));
  EXPECT_TRUE(controller_changed(7, 8));
  EXPECT_FALSE(ticket_mismatch(7, 7));
  EXPECT_TRUE(ticket_mismatch(7, 8));
  EXPECT_TRUE(ticket_mismatch(std::nullopt, 7));
}

TEST(EngineRoomAdvertise, Whitelist) {
  const EngineRoom record{"lab", "a", {"ops"}, 0};
  EXPECT_TRUE(advertises_to(record, "ops"));
  EXPECT_FALSE(advertises_to(record, "OPS"));
  EXPECT_TRUE(has_advertise_targets(record));
  EXPECT_FALSE(has_advertise_targets(EngineRoom{}));
  EXPECT_FALSE(engine_room_hidden(false, true));
  EXPECT_TRUE(engine_room_hidden(true, true));
  EXPECT_TRUE(engine_room_hidden(false, false));
}

// ---- Gate ledger ----

TEST(GateLedgerRules, Backoff) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 0},          {1, 1000},       {2, 2000},       {4, 8000},
      {12, 2'048'000}, {13, 3'600'000}, {33, 3'600'000}, {4294967295u, 3'600'000}};
  for (auto [n, ms] : cases) EXPECT_EQ(gate_backoff_ms(n), ms) << n;
}

TEST(GateLedgerRules, Verdicts) {
  using O = Outcome;
  struct Case {
    GateLedger ledger;
    std::uint64_t now;
    O outcome;
    GateVerdict want;
  };
  const Case cases[] = {
      {{0, kT + 5}, kT, O::Failure, gate::Failed{1, 1000, false}},  // never throttled at 0
      {{1, kT}, kT + 500, O::Success, gate::Throttled{500}},
      {{1, kT}, kT + 1000, O::Success, gate::Passed{}},
      {{3, kT}, kT - 10, O::Failure, gate::Throttled{4000}},  // the clock went back
      {{3, kT}, kT + 4000, O::Failure, gate::Failed{4, 8000, true}},
      {{2, kT}, kT + 2000, O::Failure, gate::Failed{3, 4000, false}},
      {{4294967295u, 0}, kT, O::Failure, gate::Failed{4294967295u, 3'600'000, true}},
      {{0, 0}, kT, O::None, gate::NoAttempt{}},
      {{1, kT}, kT, O::None, gate::Throttled{1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_verdict(c.ledger, c.now, c.outcome), c.want) << c.ledger.failures;
}

TEST(GateLedgerRules, Apply) {
  const GateLedger start{2, kT};
  const std::pair<GateVerdict, GateLedger> cases[] = {
      {gate::Passed{}, GateLedger{}},
      {gate::Failed{3, 4000, false}, GateLedger{3, kT + 9}},
      {gate::Throttled{5}, start},
      {gate::NoAttempt{}, start},
  };
  for (const auto& [verdict, want] : cases) {
    GateLedger ledger = start;
    apply_gate_verdict(ledger, verdict, kT + 9);
    EXPECT_EQ(ledger, want) << verdict.index();
  }
}

TEST(GateLedgerRules, BringUp) {
  EXPECT_EQ(bring_up_gate(false, gate::Passed{}), BringUpGate{bringup::NoAdapter{}});
  EXPECT_EQ(bring_up_gate(true, gate::Passed{}), BringUpGate{bringup::Admitted{}});
  EXPECT_EQ(bring_up_gate(true, gate::Failed{4, 8000, true}), BringUpGate(bringup::CodeRefused{4, true}));
  EXPECT_EQ(bring_up_gate(true, gate::Throttled{12}), BringUpGate(gate::Throttled{12}));
  EXPECT_EQ(bring_up_gate(true, gate::NoAttempt{}), BringUpGate{bringup::NoCode{}});
}

std::uint64_t fixed_clock() { return kT; }

TEST(GateAttempt, CountsThenThrottlesAndSkipsTheSaveWithoutAnAttempt) {
  TempDir d;
  const fs::path file = d.path() / "trust/engine-room-empower-gate.json";
  EXPECT_EQ(attempt_gate(file, Outcome::None, fixed_clock), GateVerdict{gate::NoAttempt{}});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(attempt_gate(file, Outcome::Failure, fixed_clock), GateVerdict(gate::Failed{1, 1000, false}));
  EXPECT_EQ(attempt_gate(file, Outcome::Success, fixed_clock), GateVerdict(gate::Throttled{1000}));
  EXPECT_EQ(load_gate_ledger_from(file), (GateLedger{1, kT}));
}

TEST(GateAttempt, UnwritableLedgerRefuses) {
  TempDir d;
  write_file(d.path() / "file", "x");
  EXPECT_FALSE(attempt_gate(d.path() / "file" / "gate.json", Outcome::Failure, fixed_clock));
}

// Child role "gate": presents a wrong code at the ledger KIV_TEST_GATE once
// its standard input closes, so that every child tries at the same moment.
TEST(GateAttemptChild, WrongCode) {
  if (child_role() != "gate") GTEST_SKIP() << "child role only";
  say("READY");
  wait_for_stdin_eof();
  auto verdict = attempt_gate(std::getenv("KIV_TEST_GATE"), Outcome::Failure, fixed_clock);
  ASSERT_TRUE(verdict) << verdict.error().text();
  say(std::holds_alternative<gate::Failed>(*verdict) ? "VERDICT=counted" : "VERDICT=throttled");
}

// Regression: with a lock-free read-modify-write several simultaneous guesses
// were each judged on the fresh ledger and all but the last save were lost.
TEST(GateAttempt, SixteenSimultaneousGuessesCountOnce) {
  TempDir d;
  const fs::path file = d.path() / "trust/engine-room-gate.json";
  constexpr int kProcs = 16;
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < kProcs; ++i) {
    kids.push_back(std::make_unique<Child>(
        self_argv("GateAttemptChild.WrongCode"),
        std::map<std::string, std::string>{{"KIV_TEST_CHILD", "gate"}, {"KIV_TEST_GATE", file.string()}}));
  }
  for (auto& k : kids) ASSERT_TRUE(k->read_until("READY"));
  for (auto& k : kids) k->close_stdin();
  int counted = 0, throttled = 0;
  for (auto& k : kids) {
    auto verdict = k->read_until("VERDICT=");
    ASSERT_TRUE(verdict);
    (*verdict == "counted" ? counted : throttled) += 1;
    EXPECT_EQ(k->reap(), 0);
  }
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(throttled, kProcs - 1);
  EXPECT_EQ(load_gate_ledger_from(file), (GateLedger{1, kT}));
}

}  // namespace
}  // namespace kiv::test

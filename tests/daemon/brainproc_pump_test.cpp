// The peer pump's health record and verdicts, its paths, heartbeat, op ids
// and the start-up notification migration.
#include <gtest/gtest.h>

#include "daemon/brainproc/pumphealth.hpp"
#include "daemon/brainproc/pumppaths.hpp"
#include "proto/emit.hpp"
#include "store/node/epoch.hpp"
#include "store/delivery/notif.hpp"
#include "support/support.hpp"

namespace kiv::brainproc {
namespace {

namespace fs = std::filesystem;
using State = PeerHealthVerdict::State;

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

// ---- Pump health ----

TEST(PumpHealthVerdict, FollowsTheRecord) {
  struct Case {
    const char* name;
    std::function<void(PumpHealth&)> build;
    PeerHealthVerdict verdict;
  };
  const Case cases[] = {
      {"default record", [](PumpHealth&) {}, {State::Idle}},
      {"targets, nothing yet", [](PumpHealth& h) { h.set_targets({A, B}, 10); }, {State::Connecting}},
      {"all three failing",
       [](PumpHealth& h) {
         h.set_targets({A, B, C}, 10);
         h.record_failure(A, "submit", {}, 20);
         h.record_failure(B, "submit", {}, 30);
         h.record_failure(C, "address-resolution", {}, 40);
         h.record_failure(C, "submit", {}, 50);  // the spell goes on: its start stays
       },
       {State::Degraded, 3, 3, "submit", 40}},
      {"one connected, one failing",
       [](PumpHealth& h) {
         h.set_targets({A, B}, 10);
         h.record_dial_ok(A, {A}, 20);
         h.record_failure(B, "quic", {A}, 30);
         h.record_failure(B, "tls", {A}, 40);
       },
       {State::DegradedPartial, 1, 2, "tls", 30}},
      {"failing peer reached later",
       [](PumpHealth& h) {
         h.set_targets({A, B}, 10);
         h.record_dial_ok(A, {A}, 20);
         h.record_failure(B, "quic", {A}, 30);
         h.record_dial_ok(B, {A, B}, 40);
       },
       {State::Healthy}},
      {"offline in the registry, 300000 ms after the last admit",
       [](PumpHealth& h) {
         h.set_targets({A, B}, 10);
         h.record_dial_ok(A, {A}, 20);
         h.record_failure(B, "quic", {A}, 30);
         h.note_registry_admit(1'000);
         h.set_node_offline({B}, 301'000);
       },
       {State::PeersAbsent, 1, 2, "quic", 30}},
      {"the same one millisecond later",
       [](PumpHealth& h) {
         h.set_targets({A, B}, 10);
         h.record_dial_ok(A, {A}, 20);
         h.record_failure(B, "quic", {A}, 30);
         h.note_registry_admit(1'000);
         h.set_node_offline({B}, 301'001);
       },
       {State::DegradedPartial, 1, 2, "quic", 30}},
      {"offline view older than the admit counts as fresh",
       [](PumpHealth& h) {
         h.set_targets({A}, 10);
         h.record_failure(A, "quic", {}, 30);
         h.note_registry_admit(5'000);
         h.set_node_offline({A}, 1'000);
       },
       {State::PeersAbsent, 1, 1, "quic", 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpHealth h;
    c.build(h);
    EXPECT_EQ(pump_health_verdict(h), c.verdict);
  }
}

TEST(PumpHealthVerdict, Words) {
  EXPECT_EQ(verdict_word(State::Idle), "idle");
  EXPECT_EQ(verdict_word(State::Healthy), "healthy");
  EXPECT_EQ(verdict_word(State::Connecting), "connecting");
  EXPECT_EQ(verdict_word(State::Degraded), "degraded");
  EXPECT_EQ(verdict_word(State::DegradedPartial), "degraded-partial");
  EXPECT_EQ(verdict_word(State::PeersAbsent), "peers-absent");
}

TEST(PumpHealth, DialFailureStage) {
  EXPECT_EQ(dial_failure_stage("stage=quic: handshake failed"), "quic");
  EXPECT_EQ(dial_failure_stage("stage=tls timed out"), "tls");
  EXPECT_EQ(dial_failure_stage("stage=relay"), "relay");
  EXPECT_EQ(dial_failure_stage("stage=: nothing"), "");
  EXPECT_EQ(dial_failure_stage("quic: handshake failed"), "unknown");
  EXPECT_EQ(dial_failure_stage(""), "unknown");
  EXPECT_EQ(dial_failure_stage(std::nullopt), "unknown");
}

TEST(PumpHealth, DominantStageTiesGoToTheLaterText) {
  PumpHealth h;
  EXPECT_EQ(h.dominant_stage(), "unknown");
  h.failing = {{A, "submit"}, {B, "address-resolution"}};
  EXPECT_EQ(h.dominant_stage(), "submit");
  h.failing[C] = "address-resolution";
  EXPECT_EQ(h.dominant_stage(), "address-resolution");
}

TEST(PumpHealth, UpdatesKeepTheInvariants) {
  PumpHealth h;
  EXPECT_TRUE(h.record_failure(A, "submit", {}, 5));   // nothing stored: changed
  EXPECT_FALSE(h.record_failure(A, "submit", {}, 6));  // same reason
  EXPECT_TRUE(h.record_failure(A, "quic", {}, 7));
  // Presence events are not checked against targets; the next targets drop them.
  h.set_connected({C, B, C});
  EXPECT_EQ(h.connected, (NodeIds{B, C}));
  h.set_targets({B, A}, 10);
  EXPECT_EQ(h.targets, (NodeIds{A, B}));
  EXPECT_EQ(h.peers_total, 2u);
  EXPECT_EQ(h.live_peers, 1u);
  EXPECT_EQ(h.any_fail_since_ms, 10u);
  EXPECT_EQ(h.all_fail_since_ms, std::nullopt);  // B is connected
  // Targets without the failing peer drop it and close both windows.
  h.set_targets({B}, 20);
  EXPECT_TRUE(h.failing.empty());
  EXPECT_EQ(h.any_fail_since_ms, std::nullopt);
  // The registry admit only moves forward; none leaves it.
  h.note_registry_admit(50);
  h.note_registry_admit(40);
  h.note_registry_admit(std::nullopt);
  EXPECT_EQ(h.last_registry_admit_ms, 50u);
  // An empty offline list still stamps the time; non-targets are left out.
  h.set_node_offline({A}, 60);
  EXPECT_TRUE(h.node_offline.empty());
  EXPECT_EQ(h.node_offline_at_ms, 60u);
}

TEST(PumpHealth, FileRoundTripAndForgivingLoad) {
  test::TempDir tmp;
  const fs::path heartbeat = tmp.path() / "identity" / "pump-heartbeat.json";
  const fs::path path = pump_health_path(heartbeat);
  EXPECT_EQ(path, tmp.path() / "identity" / "pump-health.json");

  PumpHealth h;
  h.set_targets({B, A}, 10);
  h.record_failure(B, "submit", {A}, 20);
  h.save(path);  // creates the directory
  EXPECT_EQ(test::read_file(path), "{\n  \"peers_total\": 2,\n  \"live_peers\": 1,\n  \"connected\": [\n    \"" + A +
                                       "\"\n  ],\n  \"any_fail_since_ms\": 20,\n  \"failing\": {\n    \"" + B +
                                       "\": \"submit\"\n  },\n  \"targets\": [\n    \"" + A + "\",\n    \"" + B +
                                       "\"\n  ]\n}");
  EXPECT_EQ(PumpHealth::load(path), h);

  struct Case {
    const char* text;
    PumpHealth expected;
  };
  PumpHealth sorted;
  sorted.targets = {A, B};
  for (const Case& c : {Case{"{}", {}}, Case{"not json", {}}, Case{R"({"peers_total":1,"peers_total":2})", {}},
                        Case{R"({"peers_total":"x"})", {}}, Case{R"({"other":1})", {}}}) {
    SCOPED_TRACE(c.text);
    test::write_file(path, c.text);
    EXPECT_EQ(PumpHealth::load(path), c.expected);
  }
  test::write_file(path, "{\"targets\":[\"" + B + "\",\"" + A + "\"]}");
  EXPECT_EQ(PumpHealth::load(path), sorted);
  EXPECT_EQ(PumpHealth::load(tmp.path() / "missing.json"), PumpHealth{});
  EXPECT_EQ(pump_health_verdict(PumpHealth::load(tmp.path() / "missing.json")).state, State::Idle);
}

// ---- Paths, heartbeat, op ids, notification migration ----

class PumpHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("KIV_HOME")) saved_ = old;
    ::setenv("KIV_HOME", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("KIV_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("KIV_HOME");
  }
  test::TempDir tmp_;
  std::optional<std::string> saved_;
};

TEST_F(PumpHome, PathsLieUnderTheHome) {
  const fs::path home = tmp_.path(), id = home / "identity";
  const PumpPaths p = build_pump_paths();
  EXPECT_EQ(p.context_dir, home / "context");
  EXPECT_EQ(p.scratch_dir, home / "scratch" / "pump");
  EXPECT_EQ(p.release_cache, home / "releases");
  EXPECT_EQ(p.perch_root, home / "verodi");
  for (const auto& [path, name] : {std::pair{p.notifs_db, "notifs.db"}, {p.subnet_store, "subnet.json"},
                                   {p.visibility_store, "visibility.json"}, {p.op_counter, "pump-ops.json"},
                                   {p.release_keys, "release-keys.json"}, {p.sync_trigger, "sync-pull-now"},
                                   {p.advertise_trigger, "advertise-now"}, {p.peer_addrs, "peer-addrs.json"},
                                   {p.heartbeat, "pump-heartbeat.json"},
                                   {p.rotation_pending, "rotation-pending.json"}, {p.roster(), "roster.json"},
                                   {p.attachment(), "attachment.json"}}) {
    EXPECT_EQ(path, id / name);
  }
  EXPECT_EQ(p.seal_store, id / "trust" / "seals.json");
  EXPECT_EQ(p.enrollment_store, id / "trust" / "enrollments.json");
  EXPECT_EQ(pump_health_path(p.heartbeat), id / "pump-health.json");
}

TEST_F(PumpHome, HeartbeatHoldsOnlyTheTimeInMilliseconds) {
  const PumpPaths p = build_pump_paths();
  write_heartbeat(p.heartbeat);  // creates the identity directory
  auto text = test::read_file(p.heartbeat);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(text->find_first_not_of("0123456789"), std::string::npos) << *text;
  EXPECT_GT(std::stoull(*text), 1'600'000'000'000ull);
}

TEST_F(PumpHome, OpIdsComeFromThePersistedCounter) {
  const PumpPaths p = build_pump_paths();
  fs::create_directories(p.op_counter.parent_path());
  auto counter = epoch::open_epoch_at(p.op_counter);
  EXPECT_EQ(mint_op_id(counter), effect::minted_op_id(effect::Minter::Pump, 1));
  EXPECT_EQ(mint_op_id(counter), effect::minted_op_id(effect::Minter::Pump, 2));
  EXPECT_EQ(test::read_file(p.op_counter), "2");
  auto reopened = epoch::open_epoch_at(p.op_counter);  // a pump restart
  EXPECT_EQ(mint_op_id(reopened), effect::minted_op_id(effect::Minter::Pump, 3));
  fs::remove(p.op_counter);
  auto fresh = epoch::open_epoch_at(p.op_counter);
  EXPECT_EQ(mint_op_id(fresh), effect::minted_op_id(effect::Minter::Pump, 1));
}

TEST_F(PumpHome, MigrationDismissesStaleUpdatePrompts) {
  const PumpPaths p = build_pump_paths();
  {
    emit::Capture capture;
    migrate_notifications(p);  // an empty database: nothing to say
    EXPECT_EQ(capture.text(), "");
  }
  {
    auto db = notif::migrate_notifs(p.notifs_db);
    ASSERT_TRUE(db);
    auto epoch = epoch::load_epoch();
    for (const char* kind : {"consent", "rollback", "agent"}) {
      ASSERT_TRUE(notif::post_notif(db->get(), "n", epoch, "s1", kind, "kiv-update", "b", notif::NotifScope::Subnet,
                                    std::nullopt, std::nullopt));
    }
  }
  emit::Capture capture;
  migrate_notifications(p);
  migrate_notifications(p);  // a restart repeats it harmlessly
  EXPECT_EQ(capture.text(),
            "NOTIF_MIGRATE: auto-dismissed 2 stale kiv-update notif(s) (ADR-0046) [REQ-NOTIF-MIGRATE]\n");
}

TEST_F(PumpHome, MigrationThatCannotOpenTheDatabaseSaysSo) {
  PumpPaths p = build_pump_paths();
  fs::create_directories(p.notifs_db);  // a directory where the database should be
  emit::Capture capture;
  migrate_notifications(p);
  EXPECT_TRUE(capture.text().starts_with("NOTIF_MIGRATE_SKIP: ")) << capture.text();
  EXPECT_TRUE(capture.text().ends_with(" [REQ-NOTIF-MIGRATE]\n")) << capture.text();
}

}  // namespace
}  // namespace kiv::brainproc

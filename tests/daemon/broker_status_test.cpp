// The broker's status, image and restart requests, asked through the Brain
// client as the brain and the command-line program ask them.
#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "daemon/brainproc/generation.hpp"
#include "daemon/broker/status.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrokerStatusTest : public BrokerTest {
 protected:
  // A hosted session of `endpoint` in the table; its output state, locked.
  broker::host::SessionOutput::Locked host(std::uint64_t id, std::string endpoint, std::string adapter = "",
                                           std::optional<std::uint32_t> pid = std::nullopt) {
    broker::HostedSession row;
    row.endpoint = endpoint;
    row.adapter = std::move(adapter);
    row.pid = pid;
    row.output = std::make_shared<broker::host::SessionOutput>(
        broker::host::OutputState(id, endpoint.empty() ? std::nullopt : std::optional<std::string>(endpoint), 24, 80));
    auto output = row.output;
    state_->sessions->rows.emplace(id, std::move(row));
    return output->lock();
  }

  // The endpoint's info.json with the given attach fields.
  fs::path record(const std::string& endpoint, std::optional<std::string> driven_by, bool controlled,
                  std::optional<std::uint32_t> viewers, const std::string& session_id = "sess-1") {
    const fs::path dir = perch::perch_dir(endpoint).value();
    fs::create_directories(dir);
    auto info = info::new_info_json(endpoint, "2024-01-01T00:00:00Z", 4242, session_id, "ready_agent");
    info.driven_by = std::move(driven_by);
    info.controlled = controlled;
    info.viewer_count = viewers;
    EXPECT_TRUE(info::update_info_locked(dir, info));
    return dir;
  }
};

TEST_F(BrokerStatusTest, AnIdleBrokerListsNothing) {
  auto client = brain_client();
  auto listing = client.sessions().value();
  EXPECT_TRUE(listing.sessions.empty());
  EXPECT_TRUE(listing.bringing_up.empty());
}

TEST_F(BrokerStatusTest, SessionsAreListedAndTheirAttachStateRecorded) {
  {
    auto alpha = host(3, "alpha", "claude", 4242);
    alpha->controller.emplace();
    alpha->controller->by = "rc@desk";
    alpha->viewers[0];
    alpha->viewers[1];
    alpha->resume_seq->store(17);
  }
  host(5, "");  // anonymous: listed, never stamped
  const fs::path dir = record("alpha", std::nullopt, false, std::nullopt);

  auto client = brain_client();
  auto listing = client.sessions().value();
  ASSERT_EQ(listing.sessions.size(), 2u);
  const catalogue::SessionInfo& first = listing.sessions[0];
  EXPECT_EQ(first.session_id, 3u);
  EXPECT_EQ(first.endpoint, "alpha");
  EXPECT_EQ(first.adapter, "claude");
  EXPECT_EQ(first.pid, 4242u);
  EXPECT_EQ(first.resume_seq, 17u);
  EXPECT_EQ(first.controller_by, "rc@desk");
  EXPECT_LT(first.spawned_ms_ago, 60'000u);
  EXPECT_EQ(listing.sessions[1].session_id, 5u);
  EXPECT_EQ(listing.sessions[1].endpoint, "");
  EXPECT_FALSE(listing.sessions[1].controller_by);

  auto info = info::read_info_json(dir).value();
  EXPECT_EQ(info.driven_by, "rc@desk");
  EXPECT_TRUE(info.controlled);
  EXPECT_EQ(info.viewer_count, 2u);
}

TEST_F(BrokerStatusTest, AControllerWhoseWriterEndedIsReapedAndTheRecordCleared) {
  {
    auto beta = host(1, "beta");
    beta->controller.emplace();
    beta->controller->by = "rc@desk";
    beta->controller->writer.finished->store(true);
  }
  const fs::path dir = record("beta", "rc@desk", true, 0);

  auto client = brain_client();
  auto listing = client.sessions().value();
  ASSERT_EQ(listing.sessions.size(), 1u);
  EXPECT_FALSE(listing.sessions[0].controller_by);
  EXPECT_FALSE(state_->sessions->rows.at(1).output->lock()->controller);
  auto info = info::read_info_json(dir).value();
  EXPECT_FALSE(info.driven_by);
  EXPECT_FALSE(info.controlled);
}

TEST_F(BrokerStatusTest, DroppedControlOfTheEngineRoomDropsItsEmpowerments) {
  host(1, "engine-room");
  record("engine-room", "rc@desk", true, 0, "er-session");
  const fs::path empowerments = perch::empowerments_path("er-session");
  write_file(empowerments, "{\"subnets\": [\"home\"]}");

  auto client = brain_client();
  ASSERT_TRUE(client.sessions());
  EXPECT_FALSE(fs::exists(empowerments));
}

TEST_F(BrokerStatusTest, AStaleSnapshotIsRefusedAndTheRecordLeftAlone) {
  const fs::path dir = record("gamma", "rc@desk", true, 1);
  state_->resume_records->get("gamma")->stamp_gen.fetch_add(1);  // the session ended after the snapshot
  emit::Capture capture;
  EXPECT_FALSE(broker::stamp_attach_state(*state_, "gamma", {}, 0));
  EXPECT_EQ(capture.text(), "STAMP_STALE_SKIP:gamma: pre-reap sessions snapshot refused (stamp gen advanced)\n");
  auto info = info::read_info_json(dir).value();
  EXPECT_EQ(info.driven_by, "rc@desk");
  EXPECT_EQ(info.viewer_count, 1u);
  // At the current generation the record is brought in line.
  EXPECT_TRUE(broker::stamp_attach_state(*state_, "gamma", {}, 1));
  info = info::read_info_json(dir).value();
  EXPECT_FALSE(info.driven_by);
  EXPECT_FALSE(info.viewer_count);  // 0 is written as absent
}

TEST_F(BrokerStatusTest, StampingSkipsWhatItCannotRead) {
  EXPECT_FALSE(broker::stamp_attach_state(*state_, "", {}, 0));
  EXPECT_FALSE(broker::stamp_attach_state(*state_, "../escape", {}, 0));
  EXPECT_FALSE(broker::stamp_attach_state(*state_, "no-record", {}, 0));
  EXPECT_FALSE(fs::exists(home_.path() / "escape"));
}

TEST(BrokerAttachChanges, ComparesRecordedAndLiveAttachFields) {
  struct Case {
    std::optional<std::string> driven_by;
    bool controlled;
    std::optional<std::uint32_t> viewers;
    broker::LiveAttach live;
    std::pair<bool, bool> changed;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, {}, {false, false}},
      {std::nullopt, false, 0, {}, {false, false}},
      {"a", true, 2, {"a", true, 2}, {false, false}},
      {"a", true, 2, {"b", true, 2}, {true, false}},
      {"a", true, 2, {std::nullopt, true, 2}, {true, false}},
      {std::nullopt, true, 2, {std::nullopt, false, 2}, {true, false}},
      {std::nullopt, false, std::nullopt, {std::nullopt, false, 1}, {false, true}},
      {"a", false, 3, {std::nullopt, true, 0}, {true, true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(broker::attach_changes(c.driven_by, c.controlled, c.viewers, c.live), c.changed);
}

TEST_F(BrokerStatusTest, OnlyBringUpsStillUnderWayAreListed) {
  {
    std::lock_guard lock(state_->bringing_up_mu);
    state_->bringing_up["late"] = broker::Clock::now() - 1s;
    state_->bringing_up["soon"] = broker::Clock::now() + 1h;
  }
  auto client = brain_client();
  EXPECT_EQ(client.sessions().value().bringing_up, std::vector<std::string>{"soon"});
  std::lock_guard lock(state_->bringing_up_mu);
  EXPECT_EQ(state_->bringing_up.size(), 2u);
}

TEST_F(BrokerStatusTest, ANetLessBrokerReportsItselfDisabled) {
  auto stream = raw_client();
  auto answer = ask(stream, "net-status");
  EXPECT_EQ(answer.kind, "net-status-reply");
  EXPECT_EQ(answer.payload.dump(), R"({"enabled":false,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0})");
}

TEST_F(BrokerStatusTest, TheBrokerImageIsThisBuildsVersion) {
  auto client = brain_client();
  EXPECT_EQ(client.broker_image().value(), KIV_VERSION);
}

TEST_F(BrokerStatusTest, OnlyTheRunningGenerationRecordsItsImage) {
  brainproc::set_current_generation(7);
  auto client = brain_client();
  EXPECT_FALSE(client.coordinator_image_announce(6).value());
  EXPECT_FALSE(client.coordinator_image().value());
  EXPECT_TRUE(client.coordinator_image_announce(7).value());
  EXPECT_EQ(client.coordinator_image().value(), KIV_VERSION);
  // An older brain cannot overwrite it.
  EXPECT_FALSE(client.coordinator_image_announce(6).value());
  EXPECT_EQ(client.coordinator_image().value(), KIV_VERSION);
  // A restarted brain that has not announced yet has no image.
  brainproc::set_current_generation(8);
  EXPECT_FALSE(client.coordinator_image().value());
}

TEST_F(BrokerStatusTest, AnUndecodableAnnouncementIsNotAccepted) {
  brainproc::set_current_generation(0);
  auto stream = raw_client();
  for (const frame::Json& payload : {frame::Json(nullptr), frame::Json("x"), frame::Json{{"generation", "zero"}}}) {
    auto answer = ask(stream, "coordinator-image-announce", payload);
    EXPECT_EQ(answer.kind, "coordinator-image-announce-reply");
    EXPECT_EQ(answer.payload.dump(), R"({"accepted":false})") << payload.dump();
  }
  EXPECT_FALSE(state_->coordinator_image);
}

TEST(BrokerImage, AVersionBelongsToTheGenerationThatAnnouncedIt) {
  const broker::CoordinatorImage image{"1.2.3", 4};
  EXPECT_EQ(broker::current_image_version(image, 4), "1.2.3");
  EXPECT_FALSE(broker::current_image_version(image, 5));
  EXPECT_FALSE(broker::current_image_version(image, std::nullopt));
  EXPECT_FALSE(broker::current_image_version(std::nullopt, 4));
  EXPECT_FALSE(broker::generation_matches(0, std::nullopt));
}

TEST_F(BrokerStatusTest, StallEvictionsAreCounted) {
  auto client = brain_client();
  const auto before = broker::stall_evict_stats();
  EXPECT_EQ(client.stall_evicts().value(), before);
  broker::count_stall_evict(1'700'000'000'123);
  EXPECT_EQ(client.stall_evicts().value(), std::make_pair(before.first + 1, std::uint64_t{1'700'000'000'123}));
}

TEST_F(BrokerStatusTest, ARestartIsHonouredOnlyWithASupervisorFlag) {
  auto client = brain_client();
  EXPECT_FALSE(client.brain_restart().value());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker::install_brain_restart(*state_, flag));
  EXPECT_TRUE(client.brain_restart().value());
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace kiv::test

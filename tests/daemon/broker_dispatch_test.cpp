// The broker's connection and dispatcher: the hello, the routing of every
// request kind, the error answers that leave a connection usable, and the
// broker state's construction and set-once hooks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "broker_fixture.hpp"
#include "daemon/broker/state.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string error_message(const frame::Envelope& answer) {
  EXPECT_EQ(answer.kind, "error");
  return catalogue::read<catalogue::ErrorEvent>(answer.payload).value_or(catalogue::ErrorEvent{"<undecodable>"}).message;
}

// True when the broker closed the connection without writing anything.
bool ended_silently(localsock::Stream& stream) {
  auto next = codec::read_frame(stream);
  return !next && next.error().kind == codec::Kind::UnexpectedEof;
}

TEST_F(BrokerTest, HelloAloneThenCloseEndsTheConnectionWithoutAReply) {
  {
    auto stream = raw_client();
    stream.shutdown();
  }
  auto result = served_.back().get();
  EXPECT_TRUE(result) << result.error().text();
}

TEST_F(BrokerTest, RefusedOpeningsCloseTheConnectionWithoutAReply) {
  struct Case {
    const char* name;
    frame::Envelope first;
    const char* refusal;
  };
  const Case cases[] = {
      {"another kind first", frame::Envelope::make("sessions", nullptr), "expected hello frame, got kind \"sessions\""},
      {"protocol version 0", frame::Envelope::make("hello", frame::hello_to_value({0, frame::Role::Brain})),
       "peer protocol version 0 below minimum supported 1"},
      {"the broker's role", frame::Envelope::make("hello", frame::hello_to_value({1, frame::Role::Broker})),
       "expected peer role Brain, got Broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = transport::connect(kBrokerSocket).value();
    ASSERT_TRUE(codec::write_frame(stream, c.first));
    auto result = serve_one().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.refusal);
    stream.set_read_timeout(10s);
    EXPECT_TRUE(ended_silently(stream));
  }
}

TEST_F(BrokerTest, EveryKindIsRoutedAndNoneClosesTheConnection) {
  // Kinds served in this build answer with their reply kind, or refuse the
  // missing payload; the others say they are not built, and nothing is done.
  const std::pair<const char*, const char*> served[] = {
      {"net-status", "net-status-reply"},
      {"broker-image", "broker-image-reply"},
      {"coordinator-image-announce", "coordinator-image-announce-reply"},
      {"coordinator-image", "coordinator-image-reply"},
      {"stall-evicts", "stall-evicts-reply"},
      {"sessions", "sessions-reply"},
      {"brain-restart", "brain-restarted"},
  };
  const std::pair<const char*, const char*> needs_payload[] = {
      {"spawn", "bad spawn payload: "},
      {"spawn-fresh", "bad spawn payload: "},
      {"subscribe", "bad subscribe payload: "},
      {"unsubscribe", "bad unsubscribe payload: "},
      {"input", "bad input payload: "},
      {"resize", "bad resize payload: "},
      {"kill", "bad kill payload: "},
      {"session-teardown", "bad session-teardown payload: "},
  };
  const char* not_built[] = {
      "bring-up",
      "seal-ceremony",
      "seal-enroll",
      "seal-ceremony-code",
      "adapter-apply",
      "net-dial",
      "net-dial-loopback",
      "net-dial-submit",
      "pair-join",
      "pair-meet",
      "pair-code-submit",
      "net-stream-open",
      "net-stream-send",
      "net-streams",
      "net-stream-retire",
      "net-stream-opener",
      "endpoint-input",
      "net-stream-subscribe",
      "net-stream-unsubscribe",
      "net-presence-subscribe",
  };
  EXPECT_EQ(std::size(served) + std::size(needs_payload) + std::size(not_built), 35u);
  auto stream = raw_client();
  for (const auto& [kind, reply] : served) EXPECT_EQ(ask(stream, kind).kind, reply) << kind;
  for (const auto& [kind, refusal] : needs_payload)
    EXPECT_TRUE(error_message(ask(stream, kind)).starts_with(refusal)) << kind;
  for (const char* kind : not_built)
    EXPECT_EQ(error_message(ask(stream, kind)), std::string(kind) + ": not built yet — nothing was done");
}

// A regression: endpoint ids such as "../../etc", or with a NUL or a line
// feed, were spawned under and written raw into the log.
TEST_F(BrokerTest, RequestsNamingABadEndpointIdAreRefusedAndNothingIsStarted) {
  using namespace std::string_literals;
  const std::string allowed =
      " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc", "invalid endpoint id: endpoint id has a disallowed character '.' at position 0" + allowed},
      {"a\0b"s, "invalid endpoint id: endpoint id has a disallowed character '\\0' at position 1" + allowed},
      {"ep\nSPAWN_PHASE:x",
       "invalid endpoint id: endpoint id has a disallowed character '\\n' at position 2" + allowed},
  };
  emit::Capture log;
  auto stream = raw_client();
  for (const auto& [endpoint, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(endpoint));
    const frame::Json spawn{{"program", "/bin/sh"},
                            {"args", std::vector<std::string>{"-c", "exit 0"}},
                            {"rows", 24},
                            {"cols", 80},
                            {"endpoint", endpoint}};
    EXPECT_EQ(error_message(ask(stream, "spawn", spawn)), "bad spawn payload: " + error);
    EXPECT_EQ(error_message(ask(stream, "spawn-fresh", spawn)), "bad spawn payload: " + error);
    EXPECT_EQ(error_message(ask(stream, "session-teardown", frame::Json{{"endpoint", endpoint}})),
              "bad session-teardown payload: " + error);
  }
  EXPECT_TRUE(state_->sessions->rows.empty());
  EXPECT_EQ(state_->next_session_id.load(), 1u);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("SPAWN")) << line;  // nothing was traced
  // An empty endpoint still names none: the teardown does nothing and answers nothing.
  ASSERT_TRUE(codec::write_frame(stream, frame::Envelope::make("session-teardown", frame::Json{{"endpoint", ""}})));
  EXPECT_EQ(ask(stream, "broker-image").kind, "broker-image-reply");
}

TEST_F(BrokerTest, UnknownKindsAreAnsweredAndTheConnectionStaysUsable) {
  auto stream = raw_client();
  for (const char* kind : {"Spawn", "spawn ", "no-such-kind", ""})
    EXPECT_EQ(error_message(ask(stream, kind)), std::string("unknown command kind ") + kind);
  EXPECT_EQ(ask(stream, "broker-image").kind, "broker-image-reply");
}

TEST_F(BrokerTest, TestSeamsMakeAKindUnknownWhileSet) {
  auto stream = raw_client();
  {
    ScopedEnv spawn_fresh("KIV_TEST_SPAWN_FRESH_UNSUPPORTED", "");
    ScopedEnv opener("KIV_TEST_STREAM_OPENER_UNSUPPORTED", "1");
    EXPECT_EQ(error_message(ask(stream, "spawn-fresh")), "unknown command kind spawn-fresh");
    EXPECT_EQ(error_message(ask(stream, "net-stream-opener")), "unknown command kind net-stream-opener");
    EXPECT_TRUE(error_message(ask(stream, "spawn")).starts_with("bad spawn payload: "));
  }
  // Read anew for every request.
  EXPECT_TRUE(error_message(ask(stream, "spawn-fresh")).starts_with("bad spawn payload: "));
}

TEST_F(BrokerTest, AFrameThatIsNoEnvelopeEndsTheConnection) {
  auto stream = raw_client();
  const std::string body = "[\"not\", \"an\", \"envelope\"]";
  const std::uint32_t be = htonl(static_cast<std::uint32_t>(body.size()));
  std::array<std::byte, 4> length{};
  std::memcpy(length.data(), &be, sizeof be);
  ASSERT_TRUE(stream.write_all(length));
  ASSERT_TRUE(stream.write_all(std::as_bytes(std::span(body))));
  EXPECT_TRUE(ended_silently(stream));
  auto result = served_.back().get();
  EXPECT_TRUE(result) << result.error().text();
}

TEST(BrokerPeer, OnlyOurOwnUserOrRootMayConnect) {
  constexpr unsigned kOwn = 1000;
  EXPECT_TRUE(localsock::peer_allowed(kOwn, kOwn));
  EXPECT_TRUE(localsock::peer_allowed(0, kOwn));
  EXPECT_FALSE(localsock::peer_allowed(1001, kOwn));
  EXPECT_FALSE(localsock::peer_allowed(65534, kOwn));
}

TEST_F(BrokerTest, ASocketAlreadyServedCannotBeBuiltAgain) {
  auto second = broker::build_broker(kBrokerSocket, home_.path() / "other-effects.log");
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().text().empty());
  // The failed bind probed the live listener with a connection that says
  // nothing; it is served and ends. The first broker still serves.
  EXPECT_FALSE(serve_one().get());
  auto stream = raw_client();
  EXPECT_EQ(ask(stream, "broker-image").kind, "broker-image-reply");
}

TEST_F(BrokerTest, AnUnopenableEffectsLogFailsTheBuildAndReleasesTheSocket) {
  constexpr const char* kOther = "kiv-daemon-broker-00000000000000b6.sock";
  write_file(home_.path() / "plain-file", "x");
  auto failed = broker::build_broker(kOther, home_.path() / "plain-file" / "daemon-effects.log");
  ASSERT_FALSE(failed);
  auto rebuilt = broker::build_broker(kOther, home_.path() / "daemon-effects-2.log");
  EXPECT_TRUE(rebuilt) << rebuilt.error().text();
}

TEST_F(BrokerTest, TheStateStartsAsTheBrokerExpectsIt) {
  EXPECT_EQ(state_->socket_name, kBrokerSocket);
  EXPECT_EQ(state_->ring_capacity, broker::host::kRingCapacity);
  EXPECT_EQ(state_->next_session_id.load(), 1u);
  EXPECT_TRUE(state_->sessions->rows.empty());
  EXPECT_FALSE(state_->brain_restart.get());
  EXPECT_FALSE(state_->coordinator_image);
  EXPECT_EQ(state_->effects->path(), home_.path() / "daemon-effects.log");
  EXPECT_EQ(broker::effects_log_path(), home_.path() / "daemon-effects.log");
}

TEST_F(BrokerTest, TheRestartFlagIsInstalledOnce) {
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(broker::install_brain_restart(*state_, first));
  EXPECT_FALSE(broker::install_brain_restart(*state_, second));
  EXPECT_EQ(state_->brain_restart.get(), first);
}

TEST_F(BrokerTest, AWedgedControllerWriterIsReportedOnlyPastTheWriteBound) {
  EXPECT_FALSE(broker::any_session_wedged(*state_));
  broker::HostedSession row;
  row.output = std::make_shared<broker::host::SessionOutput>(broker::host::OutputState(1, std::nullopt, 24, 80));
  std::shared_ptr<broker::host::WriteStartCell> write_started;
  {
    auto st = row.output->lock();
    st->controller.emplace();
    write_started = st->controller->write_started;
  }
  state_->sessions->rows.emplace(1, std::move(row));
  EXPECT_FALSE(broker::any_session_wedged(*state_));  // no write in flight
  ScopedEnv bound("KIV_BRAIN_WRITE_DEADLINE_MS", "250");
  write_started->set(broker::Clock::now());
  EXPECT_FALSE(broker::any_session_wedged(*state_));
  write_started->set(broker::Clock::now() - 1s);
  EXPECT_TRUE(broker::any_session_wedged(*state_));
  write_started->set(std::nullopt);
  EXPECT_FALSE(broker::any_session_wedged(*state_));
}

}  // namespace
}  // namespace kiv::test

// The session input queue, its backpressure marker, the typing hold and the
// "input" request.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/input.hpp"
#include "daemon/host_fixture.hpp"

namespace kiv::test {
namespace {

using host::Clock;

std::filesystem::path record_dir() { return perch::perch_dir(kEndpoint).value(); }

std::string b64(std::string_view text) { return enc::b64_encode(enc::to_bytes(text)); }

// Every chunk queued so far, without waiting.
std::vector<std::string> drain(host::QueueReceiver<std::string>& chunks) {
  std::vector<std::string> out;
  while (auto c = chunks.recv_until(Clock::now())) out.push_back(std::move(*c));
  return out;
}

class FakeTranslator : public host::TranslatorLink {
 public:
  host::TypingHold& typing_hold() override { return hold; }
  void note_user_input() override { ++noted; }
  host::TypingHold hold;
  std::atomic<int> noted{0};
};

TEST(HostInputDepth, FromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t depth;
  };
  const Case cases[] = {{std::nullopt, 4096}, {"16", 16}, {"0", 4096}, {"abc", 4096},
                        {"", 4096},           {" 16", 4096}, {"16 ", 4096}, {"-1", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(host::parse_input_queue_depth(c.value), c.depth);
  }
}

class HostInput : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    auto opened = effect::EffectLedger::open(tmp_.path() / "daemon-effects.log");
    ASSERT_TRUE(opened.has_value());
    effects_ = std::move(*opened);
  }
  std::unique_ptr<effect::EffectLedger> effects_;
};

TEST_F(HostInput, AFullQueueMarksBackpressureOnceAndTheNextAcceptClearsIt) {
  auto [input, chunks] = host::make_session_input(kEndpoint, 1);
  EXPECT_TRUE(host::enqueue_input(*input, "a"));
  EXPECT_FALSE(record().input_backpressure.has_value());

  EXPECT_FALSE(host::enqueue_input(*input, "b"));
  EXPECT_EQ(record().input_backpressure, true);
  EXPECT_TRUE(input->backpressure.load());

  // A further refusal writes nothing.
  ASSERT_TRUE(info::set_input_backpressure(record_dir(), false).has_value());
  EXPECT_FALSE(host::enqueue_input(*input, "c"));
  EXPECT_FALSE(record().input_backpressure.has_value());

  ASSERT_TRUE(info::set_input_backpressure(record_dir(), true).has_value());
  EXPECT_EQ(drain(chunks), std::vector<std::string>{"a"});
  EXPECT_TRUE(host::enqueue_input(*input, "d"));
  EXPECT_FALSE(record().input_backpressure.has_value());
  EXPECT_FALSE(input->backpressure.load());
}

TEST_F(HostInput, ASessionWithoutEndpointOrWriterTouchesNoRecord) {
  auto [anon, anon_chunks] = host::make_session_input("", 1);
  EXPECT_TRUE(host::enqueue_input(*anon, "a"));
  EXPECT_FALSE(host::enqueue_input(*anon, "b"));
  EXPECT_TRUE(anon->backpressure.load());
  EXPECT_FALSE(record().input_backpressure.has_value());

  auto [input, chunks] = host::make_session_input(kEndpoint, 1);
  chunks.close();  // the writer is gone
  EXPECT_FALSE(host::enqueue_input(*input, "a"));
  EXPECT_FALSE(input->backpressure.load());
  EXPECT_FALSE(record().input_backpressure.has_value());
}

TEST_F(HostInput, TheTypingHoldKeepsKeystrokesBehindTheInjectedText) {
  auto [input, chunks] = host::make_session_input(kEndpoint, 16);
  host::TypingHold hold;
  EXPECT_FALSE(hold.hold_if_typing("early"));
  hold.begin_hold();
  EXPECT_TRUE(hold.hold_if_typing("k1"));
  host::enqueue_input(*input, "ENVELOPE");
  EXPECT_TRUE(hold.hold_if_typing("k2"));
  host::drain_typing_hold(hold, *input);
  EXPECT_EQ(drain(chunks), (std::vector<std::string>{"ENVELOPE", "k1k2"}));
  EXPECT_FALSE(hold.hold_if_typing("late"));  // the drain ended the hold
}

TEST_F(HostInput, TheWriterWritesWholeChunksInOrderUntilTheQueueCloses) {
  auto [input, chunks] = host::make_session_input("", 8);
  host::enqueue_input(*input, "one ");
  host::enqueue_input(*input, "two");
  input.reset();
  FakePty pty;
  host::input_writer_loop(std::move(chunks), pty);
  EXPECT_EQ(pty.written(), "one two");
}

TEST_F(HostInput, RequestErrorsComeInTheirOrder) {
  auto [input, chunks] = host::make_session_input(kEndpoint, 16);
  auto find = table(input);
  auto a = party();
  struct Case {
    frame::Json payload;
    std::string text;
  };
  const Case cases[] = {
      {frame::Json{{"session_id", kSession}}, "bad input payload: missing field `data_b64`"},
      {frame::Json{{"session_id", 99}, {"data_b64", "!!!!"}}, "bad input base64: Invalid symbol 33, offset 0."},
      {frame::Json{{"session_id", 99}, {"data_b64", b64("x")}}, "no such session 99"},
      {frame::Json{{"session_id", kSession}, {"data_b64", b64("x")}, {"minter", "rc"}},
       "input is controller-exclusive: this rc lease was displaced on session 7 (a newer controller holds the slot)"},
  };
  for (const auto& c : cases) {
    auto r = host::handle_input(c.payload, *a.conn, find, *effects_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(drain(chunks).empty());
  // The same bytes from another minter are accepted.
  ASSERT_TRUE(host::handle_input(frame::Json{{"session_id", kSession}, {"data_b64", b64("x")}, {"minter", "cli"}},
                                 *a.conn, find, *effects_));
  EXPECT_EQ(drain(chunks), std::vector<std::string>{"x"});
}

TEST_F(HostInput, AnOpIdAppliesOnceAndIsAcknowledgedOnlyWhenAsked) {
  auto [input, chunks] = host::make_session_input(kEndpoint, 16);
  auto find = table(input);
  auto a = party();
  const frame::Json no_op{{"session_id", kSession}, {"data_b64", b64("plain")}, {"ack", true}};
  const frame::Json with_op{{"session_id", kSession}, {"data_b64", b64("once")}, {"op_id", 41}, {"minter", "cli"},
                            {"ack", true}};
  ASSERT_TRUE(host::handle_input(no_op, *a.conn, find, *effects_));
  ASSERT_TRUE(host::handle_input(with_op, *a.conn, find, *effects_));
  ASSERT_TRUE(host::handle_input(with_op, *a.conn, find, *effects_));
  EXPECT_EQ(drain(chunks), (std::vector<std::string>{"plain", "once"}));
  // The request without an op id was answered with nothing.
  for (bool now : {true, false}) {
    auto applied = a.next();
    EXPECT_EQ(applied.kind, "applied");
    EXPECT_EQ(applied.payload.value("op_id", 0), 41);
    EXPECT_EQ(applied.payload.value("applied_now", !now), now);
  }
}

TEST_F(HostInput, InputIsHeldWhileATranslatorTypesAndTheTranslatorHearsOfIt) {
  auto [input, chunks] = host::make_session_input(kEndpoint, 16);
  auto translator = std::make_shared<FakeTranslator>();
  auto find = table(input, nullptr, translator);
  auto a = party();
  translator->hold.begin_hold();
  ASSERT_TRUE(host::handle_input(frame::Json{{"session_id", kSession}, {"data_b64", b64("typed")}}, *a.conn, find,
                                 *effects_));
  EXPECT_EQ(translator->noted.load(), 1);
  EXPECT_TRUE(drain(chunks).empty());
  host::drain_typing_hold(translator->hold, *input);
  EXPECT_EQ(drain(chunks), std::vector<std::string>{"typed"});
}

TEST_F(HostInput, ControllerInputEchoesToTheControllerAndTheViewerInSequence) {
  auto [input, chunks] = host::make_session_input(kEndpoint, 16);
  auto pty = std::make_shared<FakePty>();
  auto find = table(input, pty);
  pty->echo_into(output_);
  host::start_input_writer(std::move(chunks), pty);
  auto a = party();
  auto v = party();
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "control", "node-a"), a.conn, find).has_value());
  ASSERT_TRUE(host::handle_subscribe(subscribe(0, "viewer", "node-v"), v.conn, find).has_value());
  for (std::string_view keys : {"ls", " -l", "\r"}) {
    const frame::Json payload{{"session_id", kSession}, {"data_b64", b64(keys)}, {"minter", "rc"}, {"ack", false}};
    ASSERT_TRUE(host::handle_input(payload, *a.conn, find, *effects_));
  }
  for (Party* p : {&a, &v}) {
    auto frames = without(without(p->take(p == &v ? 5 : 4), "subscribed"), "size");
    ASSERT_EQ(frames.size(), 3u);
    std::string echoed;
    for (std::uint64_t i = 0; i < frames.size(); ++i) {
      const Output o = output_of(frames[i]);
      EXPECT_EQ(o.seq, i);
      EXPECT_FALSE(o.sync);
      echoed += o.bytes;
    }
    EXPECT_EQ(echoed, "ls -l\r");
  }
  EXPECT_EQ(pty->written(), "ls -l\r");
}

}  // namespace
}  // namespace kiv::test

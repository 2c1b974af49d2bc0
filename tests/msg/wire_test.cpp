#include "msg/wire.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <string>
#include <thread>

namespace kiv::wire {
namespace {

using namespace std::chrono_literals;

std::string payload(std::string_view from, std::string_view body) {
  auto frame = encode_msg_frame(from, body);
  EXPECT_TRUE(frame.has_value());
  return frame->substr(4);
}

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A connected pair over 127.0.0.1: the listening side's accepted end and the
// connecting end.
struct Pair {
  loopsock::Conn server;
  loopsock::Conn client;
};

Pair connected_pair() {
  auto l = loopsock::bind_loopback();
  EXPECT_TRUE(l.has_value());
  auto c = loopsock::connect(*l->local_address(), 2s);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(l->wait_pending(2s));
  auto s = l->accept();
  EXPECT_TRUE(s.has_value());
  s->set_deadline(loopsock::Clock::now() + 10s);
  c->set_deadline(loopsock::Clock::now() + 10s);
  return {std::move(*s), std::move(*c)};
}

void write_raw(loopsock::Conn& c, std::string_view bytes) {
  ASSERT_TRUE(c.write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))).has_value());
}

TEST(WireFrame, LayoutIsLengthThenSenderLengthThenSenderThenBody) {
  auto frame = encode_msg_frame("ab", "xyz");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, u32(9) + u32(2) + "ab" + "xyz");
}

TEST(WireDecode, EmptySenderAndBodyMakeAFourBytePayload) {
  std::string p = payload("", "");
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(decode_msg_frame(p), (MsgFrame{"", ""}));
}

struct BadPayload {
  std::string name;
  std::string payload;
  std::string message;
};

class WireDecodeRefuses : public ::testing::TestWithParam<BadPayload> {};

TEST_P(WireDecodeRefuses, WithItsMessage) {
  auto r = decode_msg_frame(GetParam().payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::InvalidData);
  EXPECT_EQ(r.error().text(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireDecodeRefuses,
    ::testing::Values(
        BadPayload{"ThreeBytes", "abc", "frame shorter than the 4-byte from-length prefix"},
        BadPayload{"SenderOverrunsByOne", u32(3) + "ab", "from-length prefix overruns the frame"},
        BadPayload{"SenderEndsMidCharacter", u32(2) + "a\xC3", "incomplete utf-8 byte sequence from index 1"},
        BadPayload{"BodyNotUtf8", u32(1) + "a" + "ok\xFFok", "invalid utf-8 sequence of 1 bytes from index 2"}),
    [](const auto& info) { return info.param.name; });

TEST(WireDecode, PayloadOfExactlyPrefixAndSenderHasAnEmptyBody) {
  EXPECT_EQ(decode_msg_frame(u32(2) + "ab"), (MsgFrame{"ab", ""}));
}

TEST(WireStream, FrameTravelsAndIsAcknowledged) {
  auto [server, client] = connected_pair();
  ASSERT_TRUE(write_msg_frame(client, "b", "héllo\nthere"));
  EXPECT_EQ(read_msg_frame(server), (MsgFrame{"b", "héllo\nthere"}));
  ASSERT_TRUE(write_ack(server));
  EXPECT_TRUE(read_ack(client));
}

TEST(WireStream, HeaderOverTheLimitIsRefusedWithoutReadingOn) {
  auto [server, client] = connected_pair();
  write_raw(client, u32(kMaxPayloadBytes + 1));
  auto r = read_msg_frame(server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::InvalidData);
  EXPECT_EQ(r.error().text(), "Message too large: 16777217 bytes");
}

TEST(WireStream, PayloadOfExactlyTheLimitIsRead) {
  auto [server, client] = connected_pair();
  std::string body(kMaxPayloadBytes - 4 - 1, 'x');
  std::thread writer([&] { EXPECT_TRUE(write_msg_frame(client, "a", body)); });
  auto r = read_msg_frame(server);
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), body.size());
}

TEST(WireStream, PeerClosingEarlyIsAnIoError) {
  auto [server, client] = connected_pair();
  write_raw(client, u32(10) + "ab");
  { auto gone = std::move(client); }
  auto r = read_msg_frame(server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
}

TEST(WireStream, AckThatNeverComesEndsAtTheDeadline) {
  auto [server, client] = connected_pair();
  client.set_deadline(loopsock::Clock::now() + 50ms);
  auto r = read_ack(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
}

}  // namespace
}  // namespace kiv::wire

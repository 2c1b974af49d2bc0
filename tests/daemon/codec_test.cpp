#include "daemon/codec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "daemon/wire.hpp"

namespace kiv::codec {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string head(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// An envelope whose compact JSON is exactly `size` bytes.
frame::Envelope envelope_of_size(std::size_t size) {
  const std::size_t frame_bytes = frame::envelope_to_json(frame::Envelope::make("x", "")).size();
  return frame::Envelope::make("x", std::string(size - frame_bytes, 'p'));
}

// How much the peak resident size grows, in KiB, while `fn` runs. Measured in
// a child process, whose peak starts at its size at the fork, so that earlier
// peaks of the test binary hide nothing. -1 when `fn` says it failed.
long peak_growth_kib(const std::function<bool()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    long growth = -1;
    if (fn()) {
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      growth = after.ru_maxrss - before.ru_maxrss;
    }
    (void)!::write(out[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(out[1]);
  long growth = -1;
  if (::read(out[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

class Codec : public test::WireTest {};

TEST_F(Codec, FrameRoundTrip) {
  auto [client, server] = pair();
  auto sent = frame::Envelope::make("seed_put", frame::Json{{"b", 1}, {"a", "two"}});
  ASSERT_TRUE(write_frame(client, sent));
  ASSERT_TRUE(write_frame(client, frame::Envelope::make("ping", nullptr)));
  auto got = read_frame(server);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->protocol_version, 1u);
  EXPECT_EQ(got->kind, "seed_put");
  EXPECT_EQ(got->payload.dump(), R"({"b":1,"a":"two"})");
  got = read_frame(server);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "ping");
}

TEST_F(Codec, HelloEnvelopeHasTheWireForm) {
  auto [client, server] = pair();
  auto env = frame::Envelope::make("hello", frame::hello_to_value(frame::Hello{1, frame::Role::Brain}));
  ASSERT_TRUE(write_frame(client, env));
  const std::string want = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  std::string got(4 + want.size(), '\0');
  ASSERT_EQ(server.read_full(std::as_writable_bytes(std::span(got.data(), got.size()))).value(), got.size());
  EXPECT_EQ(got, head(want.size()) + want);
}

TEST_F(Codec, AnEncodedFrameWritesTheSameBytesToEveryStream) {
  const auto env = frame::Envelope::make("output", frame::Json{{"data_b64", "aGk="}, {"seq", 3}});
  const std::string want = head(frame::envelope_to_json(env).size()) + frame::envelope_to_json(env);
  const EncodedFrame encoded(env);
  EXPECT_EQ(encoded.body(), frame::envelope_to_json(env));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto [client, server] = pair();
    ASSERT_TRUE(write_frame(client, encoded));
    std::string got(want.size(), '\0');
    ASSERT_EQ(server.read_full(std::as_writable_bytes(std::span(got.data(), got.size()))).value(), got.size());
    EXPECT_EQ(got, want);
  }
}

TEST_F(Codec, LengthOverTheLimitIsRefusedBeforeReadingTheBody) {
  auto [client, server] = pair();
  ASSERT_TRUE(client.write_all(bytes(head(kMaxFrameBytes + 1) + "xyz")));
  auto got = read_frame(server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::InvalidData);
  EXPECT_EQ(got.error().text(), "frame too large: 16777217 bytes");
  std::array<std::byte, 3> rest{};
  ASSERT_EQ(server.read_full(rest).value(), 3u);  // nothing past the length was taken
  EXPECT_EQ(rest[0], std::byte{'x'});
}

TEST_F(Codec, FrameOfExactlyTheLimitIsReadAndWritten) {
  auto [client, server] = pair();
  const auto env = envelope_of_size(kMaxFrameBytes);
  ASSERT_EQ(frame::envelope_to_json(env).size(), kMaxFrameBytes);
  std::expected<frame::Envelope, Error> got;
  std::jthread reader([&server, &got] { got = read_frame(server); });
  auto w = write_frame(client, env);
  reader.join();
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->payload.get<std::string>().size(), env.payload.get<std::string>().size());
}

// Five bytes once cost 16 MiB: the body's buffer was made the announced size
// before a byte of it had arrived.
TEST_F(Codec, HugeAnnouncedFrameCutShortReservesNothing) {
  auto [client, server] = pair();
  ASSERT_TRUE(client.write_all(bytes(head(kMaxFrameBytes) + "x")));
  client.shutdown();
  const long growth = peak_growth_kib([&server] {
    auto got = read_frame(server);
    return !got && got.error().kind == Kind::UnexpectedEof;
  });
  ASSERT_GE(growth, 0) << "the read did not end with UnexpectedEof";
  EXPECT_LT(growth, 4 * 1024) << "KiB of peak growth for one byte of body";
}

TEST_F(Codec, ReadersMayAskForASmallerLimit) {
  auto [client, server] = pair();
  ASSERT_TRUE(client.write_all(bytes(head(11) + "{}")));
  auto got = read_frame(server, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::InvalidData);
  EXPECT_EQ(got.error().text(), "frame too large: 11 bytes");
}

TEST_F(Codec, StreamTimeOutBoundsTheWholeFrame) {
  auto [client, server] = pair();
  // The length and part of the body arrive; the rest never does.
  ASSERT_TRUE(client.write_all(bytes(head(100) + R"({"protocol_version":1,)")));
  server.set_read_timeout(50ms);
  auto got = read_frame(server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::TimedOut);
}

TEST_F(Codec, FrameOneByteOverTheLimitIsNotWritten) {
  auto [client, server] = pair();
  auto w = write_frame(client, envelope_of_size(kMaxFrameBytes + 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::InvalidData);
  EXPECT_EQ(w.error().text(), "frame too large: 16777217 bytes");
  server.set_read_timeout(20ms);
  std::array<std::byte, 1> one{};
  EXPECT_FALSE(server.read_full(one));  // nothing arrived: the read times out
}

TEST_F(Codec, BadBodiesAreInvalidData) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 39"},
      {R"({"kind":"a"})", "missing field `protocol_version` at line 1 column 12"},
      {R"({"protocol_version":-1,"kind":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [client, server] = pair();
    ASSERT_TRUE(client.write_all(bytes(head(c.body.size()) + c.body)));
    auto got = read_frame(server);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::InvalidData);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST_F(Codec, StreamThatEndsInsideTheLengthIsUnexpectedEof) {
  auto [client, server] = pair();
  ASSERT_TRUE(client.write_all(bytes(std::string("\0\0", 2))));
  client.shutdown();
  auto got = read_frame(server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::UnexpectedEof);
}

TEST(EnvelopeJson, ReadingRules) {
  // Keys in any order, unknown keys ignored, payload absent reads as null.
  auto e = frame::envelope_from_json(R"({"kind":"k","extra":[1],"protocol_version":7})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->protocol_version, 7u);
  EXPECT_TRUE(e->payload.is_null());
  // Inside the payload a repeated key keeps its last value at the first place.
  e = frame::envelope_from_json(R"({"protocol_version":1,"kind":"k","payload":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->payload.dump(), R"({"a":3,"b":2})");
  // The array form.
  e = frame::envelope_from_json(R"([1,"k",{"x":true}])");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind, "k");
  auto short_array = frame::envelope_from_json("[1]");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("struct Envelope with 3 elements"), std::string::npos) << short_array.error();
}

TEST(HelloJson, ReadingRules) {
  auto h = frame::hello_from_json(R"([1,"brain"])");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->role, frame::Role::Brain);
  auto bad = frame::hello_from_json("[1]");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("struct Hello with 2 elements"), std::string::npos) << bad.error();
  bad = frame::hello_from_json(R"({"protocol_version":1,"role":"brain","role":"broker"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("duplicate field `role`")) << bad.error();
  bad = frame::hello_from_json(R"({"protocol_version":1,"role":"Brain"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unknown variant `Brain`, expected `broker` or `brain`")) << bad.error();
}

TEST(IoError, KindsFollowTheErrno) {
  EXPECT_EQ(io_error(platform::sys_error("", EPIPE)).kind, Kind::BrokenPipe);
  EXPECT_EQ(io_error(platform::sys_error("", ETIMEDOUT)).kind, Kind::TimedOut);
  EXPECT_EQ(io_error(platform::sys_error("", ENOENT)).kind, Kind::NotFound);
  EXPECT_EQ(io_error(platform::sys_error("", EPIPE)).text(), "Broken pipe (os error 32)");
  EXPECT_EQ(kind_name(Kind::BrokenPipe), "BrokenPipe");
  EXPECT_EQ(kind_name(Kind::TimedOut), "TimedOut");
}

}  // namespace
}  // namespace kiv::codec

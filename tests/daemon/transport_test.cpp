#include "daemon/transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "daemon/wire.hpp"
#include "proto/emit.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using frame::Role;

class Handshake : public test::WireTest {
 protected:
  // Sends `first` as the opening frame and returns what the acceptor makes of it.
  std::expected<frame::Hello, Error> accept_after(const frame::Envelope& first) {
    auto [client, server] = pair();
    EXPECT_TRUE(codec::write_frame(client, first));
    return transport_hello_accept(server, Role::Brain);
  }
  static frame::Envelope hello(frame::Json payload, std::uint32_t envelope_version = 1) {
    auto e = frame::Envelope::make("hello", std::move(payload));
    e.protocol_version = envelope_version;
    return e;
  }
};

TEST_F(Handshake, ClientHelloIsAccepted) {
  auto [client, server] = pair();
  ASSERT_TRUE(transport_hello_connect(client, Role::Brain));
  auto h = transport_hello_accept(server, Role::Brain);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->protocol_version, 1u);
  EXPECT_EQ(h->role, Role::Brain);
  // The acceptor answers nothing and the stream goes on with the next frame.
  ASSERT_TRUE(codec::write_frame(client, frame::Envelope::make("ping", nullptr)));
  EXPECT_EQ(codec::read_frame(server).value().kind, "ping");
  EXPECT_EQ(server.read_timeout(), std::nullopt);
}

TEST_F(Handshake, RefusedOpenings) {
  struct Case {
    const char* what;
    frame::Envelope first;
    std::string text;
  };
  const Case cases[] = {
      {"another kind", frame::Envelope::make("ping", nullptr), "expected hello frame, got kind \"ping\""},
      {"capital H", frame::Envelope::make("Hello", nullptr), "expected hello frame, got kind \"Hello\""},
      {"quote in kind", frame::Envelope::make("a\"b", nullptr), "expected hello frame, got kind \"a\\\"b\""},
      {"version 0", hello({{"protocol_version", 0}, {"role", "brain"}}),
       "peer protocol version 0 below minimum supported 1"},
      {"version 0 and wrong role", hello({{"protocol_version", 0}, {"role", "broker"}}),
       "peer protocol version 0 below minimum supported 1"},
      {"wrong role", hello({{"protocol_version", 1}, {"role", "broker"}}), "expected peer role Brain, got Broker"},
      {"payload absent", hello(nullptr), "invalid type: null, expected struct Hello"},
      {"unknown role", hello({{"protocol_version", 1}, {"role", "agent"}}),
       "unknown variant `agent`, expected `broker` or `brain`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = accept_after(c.first);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, codec::Kind::InvalidData);
    EXPECT_EQ(h.error().text(), c.text);
  }
}

TEST_F(Handshake, AcceptedOpenings) {
  auto h = accept_after(hello({{"protocol_version", 2}, {"role", "brain"}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->protocol_version, 2u);
  EXPECT_TRUE(accept_after(hello({{"protocol_version", 1}, {"role", "brain"}}, 7)));
  EXPECT_TRUE(accept_after(hello({{"protocol_version", 1}, {"role", "brain"}, {"extra", true}})));
}

TEST_F(Handshake, RepeatedKeyInAFramePayloadKeepsTheLastValue) {
  auto [client, server] = pair();
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain","role":"broker"}})";
  const char head[4] = {0, 0, 0, static_cast<char>(body.size())};
  ASSERT_TRUE(client.write_all(std::as_bytes(std::span(head, 4))));
  ASSERT_TRUE(client.write_all(std::as_bytes(std::span(body.data(), body.size()))));
  auto h = transport_hello_accept(server, Role::Brain);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "expected peer role Brain, got Broker");
}

TEST_F(Handshake, SilentClientIsDroppedAfterTheBound) {
  auto [client, server] = pair();
  auto h = transport_hello_accept(server, Role::Brain, 50ms);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, codec::Kind::TimedOut);
  EXPECT_EQ(h.error().text(), "no hello frame within 50ms — connection dropped");
}

TEST_F(Handshake, ClientThatLeavesBeforeItsHello) {
  auto [client, server] = pair();
  client.shutdown();
  auto h = transport_hello_accept(server, Role::Brain);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, codec::Kind::UnexpectedEof);
}

TEST(CheckHello, VersionFirstThenRole) {
  EXPECT_TRUE(check_hello(new_hello(Role::Brain), Role::Brain));
  EXPECT_EQ(new_hello(Role::Broker).protocol_version, 1u);
  EXPECT_EQ(check_hello({0, Role::Broker}, Role::Brain).error().text(),
            "peer protocol version 0 below minimum supported 1");
  EXPECT_EQ(check_hello({5, Role::Brain}, Role::Broker).error().text(), "expected peer role Broker, got Brain");
}

TEST_F(Handshake, ListenAndConnectByName) {
  auto l = listen("kiv-daemon-seed-0000000000000001.sock");
  ASSERT_TRUE(l) << l.error().text();
  auto c = connect("kiv-daemon-seed-0000000000000001.sock");
  ASSERT_TRUE(c);
  ASSERT_TRUE(accept(*l));
  auto missing = connect("kiv-daemon-seed-0000000000000002.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, codec::Kind::NotFound);
}

TEST_F(Handshake, PeerOfAnotherUserIsSkippedWithANotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const char* name = "kiv-daemon-seed-0000000000000003.sock";
  auto l = listen(name);
  ASSERT_TRUE(l);
  ::chmod(l->path().parent_path().c_str(), 0711);
  ::chmod(l->path().c_str(), 0777);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, l->path().c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(l->path().parent_path().c_str(), 0700);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto own = connect(name);
  ASSERT_TRUE(own);
  emit::Capture cap;
  ASSERT_TRUE(transport_hello_connect(*own, Role::Brain));
  auto s = accept(*l);
  ASSERT_TRUE(s);
  EXPECT_TRUE(transport_hello_accept(*s, Role::Brain));  // the second connection, ours
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.lines()[0].starts_with("LOCAL_PEER_REFUSED: accept on " + l->path().string() + ": peer uid 65534"));
}

}  // namespace
}  // namespace kiv::transport

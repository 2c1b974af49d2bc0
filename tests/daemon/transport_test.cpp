#include "daemon/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/thread.hpp"
#include "daemon/wire.hpp"
#include "proto/emit.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using frame::Role;

std::string head(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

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

// Five bytes once cost 16 MiB: before the hello only a hello-sized frame is
// taken, and nothing past its length is read.
TEST_F(Handshake, FirstFrameLongerThanAHelloIsRefusedUnread) {
  for (const std::uint32_t n : {kMaxHelloFrameBytes + 1, codec::kMaxFrameBytes}) {
    SCOPED_TRACE(n);
    auto [client, server] = pair();
    const std::string sent = head(n) + "xyz";
    ASSERT_TRUE(client.write_all(std::as_bytes(std::span(sent.data(), sent.size()))));
    auto h = transport_hello_accept(server, Role::Brain);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, codec::Kind::InvalidData);
    EXPECT_EQ(h.error().text(), "frame too large: " + std::to_string(n) + " bytes");
    std::array<std::byte, 3> rest{};
    ASSERT_EQ(server.read_full(rest).value(), 3u);
    EXPECT_EQ(rest[0], std::byte{'x'});
  }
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

// ---- the accept loop ----

constexpr const char* kLoopSocket = "kiv-daemon-broker-00000000000000cc.sock";

// Serves a connection as the loop's tests need it: one "served" frame, then
// the connection is held until its peer leaves.
void serve_and_hold(localsock::Stream conn) {
  (void)codec::write_frame(conn, frame::Envelope::make("served", nullptr));
  std::array<std::byte, 1> one{};
  (void)conn.read_full(one);
}

// An accept loop on a listener of its own, run on a thread until the case
// ends (the listener is cancelled, the thread joined).
class RunningLoop {
 public:
  explicit RunningLoop(AcceptLoop loop) : listener_(std::move(listen(kLoopSocket).value())) {
    thread_ = spawn("loop-test", [this, loop = std::move(loop)] { result_ = serve_connections(listener_, loop); });
  }
  ~RunningLoop() { (void)end(); }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  std::expected<void, Error> end() {
    listener_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  localsock::Listener listener_;
  std::expected<void, Error> result_;
  std::jthread thread_;
};

// The kind of the first frame a fresh client reads: "served", "error", or
// "" when none came.
std::string first_kind(localsock::Stream& conn) {
  conn.set_read_timeout(10s);
  auto f = codec::read_frame(conn);
  return f ? f->kind : "";
}

bool any_line_starts_with(const emit::Capture& cap, std::string_view prefix) {
  const auto lines = cap.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Holds every descriptor this process may still open, under a soft limit
// lowered to just above those in use, but `spare` of them; gives all back
// and restores the limit when it goes.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(int spare) {
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{static_cast<rlim_t>(highest) + 32, saved_.rlim_max};
    ok_ = lowered.rlim_cur <= saved_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    if (!ok_) return;
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    ok_ = errno == EMFILE && static_cast<int>(held_.size()) >= spare;
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool ok_ = false;
};

class AcceptLoopTest : public test::WireTest {};

// A connection flood once stopped the broker for good: its accept loop
// returned on the first EMFILE.
TEST_F(AcceptLoopTest, RunningOutOfDescriptorsOnlyPausesTheLoop) {
  emit::Capture cap;
  RunningLoop loop(AcceptLoop{.name = "test", .serve = serve_and_hold});
  std::optional<localsock::Stream> client;
  {
    DescriptorsExhausted full(1);
    ASSERT_TRUE(full.ok());
    auto c = connect(kLoopSocket);  // takes the one descriptor left; the loop finds none to accept with
    ASSERT_TRUE(c) << c.error().text();
    client.emplace(std::move(*c));
    EXPECT_TRUE(test::wait_until([&] { return any_line_starts_with(cap, "TEST_ACCEPT_BACKOFF: accept on "); }))
        << cap.text();
  }
  // Descriptors are back: the waiting connection is served and the loop goes on.
  EXPECT_EQ(first_kind(*client), "served");
  auto next = connect(kLoopSocket);
  ASSERT_TRUE(next);
  EXPECT_EQ(first_kind(*next), "served");
  const auto lines = cap.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("TEST_ACCEPT_BACKOFF:"); }),
            1)
      << cap.text();
  EXPECT_NE(cap.text().find("Too many open files"), std::string::npos) << cap.text();
}

TEST_F(AcceptLoopTest, ConnectionsOverTheLimitReadARefusalAndAreClosed) {
  emit::Capture cap;
  RunningLoop loop(AcceptLoop{.name = "test", .max_live = 2, .serve = serve_and_hold});
  std::optional<localsock::Stream> first = connect(kLoopSocket).value();
  auto second = connect(kLoopSocket).value();
  EXPECT_EQ(first_kind(*first), "served");
  EXPECT_EQ(first_kind(second), "served");
  for (int i = 0; i < 2; ++i) {
    auto over = connect(kLoopSocket).value();
    over.set_read_timeout(10s);
    auto refusal = codec::read_frame(over);
    ASSERT_TRUE(refusal) << refusal.error().text();
    EXPECT_EQ(refusal->kind, "error");
    EXPECT_EQ(refusal->payload.dump(),
              R"({"message":"test socket busy: 2 connections already served — connection refused; try again once )"
              R"(some have closed"})");
    std::array<std::byte, 1> one{};
    EXPECT_EQ(over.read_full(one).value_or(99), 0u);  // and then closed
  }
  // One notice for the whole episode.
  const auto lines = cap.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "TEST_CONN_CAP: 2 connections live, the most this socket serves — refusing new ones until some "
                       "close"),
            1)
      << cap.text();
  // A place given back is taken again.
  first.reset();
  EXPECT_TRUE(test::wait_until([] {
    auto c = connect(kLoopSocket);
    return c && first_kind(*c) == "served";
  }));
}

TEST_F(AcceptLoopTest, ACancelledListenerEndsTheLoopWithItsError) {
  RunningLoop loop(AcceptLoop{.name = "test", .serve = serve_and_hold});
  auto c = connect(kLoopSocket).value();
  EXPECT_EQ(first_kind(c), "served");
  auto ended = loop.end();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, codec::Kind::Other);
  EXPECT_NE(ended.error().text().find("Operation canceled"), std::string::npos) << ended.error().text();
}

TEST_F(AcceptLoopTest, StoppingEndsTheLoopWithSuccessAndLeavesTheConnectionUnserved) {
  std::atomic<bool> stop{false};
  RunningLoop loop(AcceptLoop{.name = "test", .serve = serve_and_hold, .stopping = [&stop] { return stop.load(); }});
  stop = true;
  auto c = connect(kLoopSocket).value();
  EXPECT_EQ(first_kind(c), "");
  EXPECT_TRUE(loop.end());
}

}  // namespace
}  // namespace kiv::transport

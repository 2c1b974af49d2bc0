#include "platform/localsock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace kiv::localsock {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "kiv-daemon-seed-0123456789abcdef.sock";

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Points the runtime directory at a fresh temporary directory for each case.
class LocalSock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::path dir() const { return tmp_.path() / "kiv"; }

  test::TempDir tmp_;
  std::optional<std::string> saved_;
};

TEST_F(LocalSock, RuntimeDirIsCreatedPrivate) {
  auto d = runtime_dir();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, dir());
  struct stat st {};
  ASSERT_EQ(::lstat(d->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LocalSock, UnsafeRuntimeDirsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string text_end;
  };
  const Case cases[] = {
      {"symlink",
       [&](const fs::path& d) {
         fs::create_directory(tmp_.path() / "elsewhere");
         fs::permissions(tmp_.path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(tmp_.path() / "elsewhere", d);
       },
       "is a symbolic link — refused"},
      {"group bits",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0750);
       },
       "has group or other permissions (mode 0750) — refused; it must be 0700"},
      {"other bits",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0701);
       },
       "has group or other permissions (mode 0701) — refused; it must be 0700"},
      {"plain file", [](const fs::path& d) { test::write_file(d, "x"); }, "is not a directory — refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    c.make(dir());
    auto d = runtime_dir();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "runtime directory " + dir().string() + ": " + c.text_end);
    // Nothing can listen there either.
    EXPECT_FALSE(listen(kName));
  }
}

TEST_F(LocalSock, RuntimeDirOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directory(dir());
  ::chmod(dir().c_str(), 0700);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  auto d = runtime_dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "runtime directory " + dir().string() + ": is owned by uid 65534, not by this user (uid 0) — refused");
}

TEST_F(LocalSock, NamesMustBePlainAndFitSunPath) {
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    auto p = socket_path(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), "socket name \"" + std::string(bad) + "\": not a plain file name");
  }
  fs::path deep = tmp_.path() / std::string(100, 'd');
  fs::create_directory(deep);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto p = socket_path(kName);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().err, ENAMETOOLONG);
  EXPECT_NE(p.error().text().find("longer than the 107 a local socket allows"), std::string::npos);
}

TEST_F(LocalSock, ConnectReadWriteAndCleanUp) {
  fs::path path;
  {
    auto l = listen(kName);
    ASSERT_TRUE(l) << l.error().text();
    path = l->path();
    EXPECT_EQ(path, dir() / kName);
    auto s = [&] {
      auto c = connect(kName);
      EXPECT_TRUE(c) << c.error().text();
      auto s = l->accept(std::chrono::seconds(5));
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_TRUE(c->write_all(bytes("hello")));
      EXPECT_TRUE(c->write_all(bytes("ab")));
      return std::move(*s);
    }();  // the client is gone after its writes
    std::array<std::byte, 5> buf{};
    auto n = s.read_full(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(std::memcmp(buf.data(), "hello", 5), 0);
    // The end of the stream gives a short count, not an error.
    n = s.read_full(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(LocalSock, ConnectWithoutListenerIsNotFound) {
  auto c = connect(kName);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().err, ENOENT);
}

TEST_F(LocalSock, StaleSocketIsRemovedAndRebound) {
  // A socket file whose listener is gone, as a crashed daemon leaves it.
  ASSERT_TRUE(runtime_dir());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir() / kName).c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(dir() / kName));

  auto l = listen(kName);
  ASSERT_TRUE(l) << l.error().text();
  auto c = connect(kName);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(l->accept(std::chrono::seconds(5)));
}

TEST_F(LocalSock, LiveListenerIsNotStolen) {
  auto first = listen(kName);
  ASSERT_TRUE(first);
  auto second = listen(kName);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().err, EADDRINUSE);
  EXPECT_EQ(second.error().text(), "bind " + (dir() / kName).string() + ": a live listener holds this socket");
  // The first listener still owns the name.
  auto c = connect(kName);
  ASSERT_TRUE(c);
  ASSERT_TRUE(first->accept(std::chrono::seconds(5)));
}

TEST_F(LocalSock, FileThatIsNotASocketIsLeftAlone) {
  ASSERT_TRUE(runtime_dir());
  test::write_file(dir() / kName, "mine");
  auto l = listen(kName);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().err, EADDRINUSE);
  EXPECT_EQ(test::read_file(dir() / kName), "mine");
}

TEST_F(LocalSock, SilentPeerHitsTheReadTimeout) {
  auto l = listen(kName);
  ASSERT_TRUE(l);
  auto c = connect(kName);
  ASSERT_TRUE(c);
  auto s = l->accept(std::chrono::seconds(5));
  ASSERT_TRUE(s);
  s->set_read_timeout(std::chrono::milliseconds(50));
  std::array<std::byte, 4> buf{};
  auto n = s->read_full(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().err, ETIMEDOUT);
}

TEST_F(LocalSock, ReadSomeTakesWhatArrivedAndKeepsItsDeadline) {
  auto l = listen(kName);
  ASSERT_TRUE(l);
  auto c = connect(kName);
  ASSERT_TRUE(c);
  auto s = l->accept(std::chrono::seconds(5));
  ASSERT_TRUE(s);
  ASSERT_TRUE(c->write_all(bytes("abc")));
  std::array<std::byte, 64> buf{};
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  // Three bytes arrived: they come back at once, not after the buffer is full.
  auto n = s->read_some(buf, soon());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf[2], std::byte{'c'});
  // Nothing more: the deadline ends the wait.
  n = s->read_some(buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().err, ETIMEDOUT);
  // The end of the stream reads as 0.
  c->shutdown();
  n = s->read_some(buf, soon());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(LocalSock, CancelEndsAWaitingAcceptAndEveryLaterOne) {
  auto l = listen(kName);
  ASSERT_TRUE(l);
  std::expected<Stream, Error> got = std::unexpected(Error{});
  std::atomic<bool> done{false};
  std::jthread t([&] {
    got = l->accept();  // no time-out: only the cancel ends it
    done = true;
  });
  l->cancel();
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().err, ECANCELED);
  // A waiting connection changes nothing: the listener is done accepting.
  auto c = connect(kName);
  ASSERT_TRUE(c);
  EXPECT_EQ(l->accept(std::chrono::seconds(5)).error().err, ECANCELED);
}

TEST_F(LocalSock, AcceptTimesOut) {
  auto l = listen(kName);
  ASSERT_TRUE(l);
  auto s = l->accept(std::chrono::milliseconds(20));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().err, ETIMEDOUT);
}

TEST_F(LocalSock, ShutdownWakesABlockedReaderAndBreaksThePeer) {
  auto l = listen(kName);
  ASSERT_TRUE(l);
  auto c = connect(kName);
  ASSERT_TRUE(c);
  auto s = l->accept(std::chrono::seconds(5));
  ASSERT_TRUE(s);
  Stream reader = s->clone();
  std::atomic<bool> done{false};
  std::expected<std::size_t, Error> got = 0;
  std::jthread t([&] {
    std::array<std::byte, 4> buf{};
    got = reader.read_full(buf);  // no time-out: only the shutdown ends it
    done = true;
  });
  s->shutdown();
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(s->write_all(bytes("x")).error().err, EPIPE);
  std::array<std::byte, 1> one{};
  EXPECT_EQ(c->read_full(one).value_or(99), 0u);  // the client sees the end too
}

TEST_F(LocalSock, WriteToAPeerThatStopsReadingTimesOut) {
  auto l = listen(kName);
  ASSERT_TRUE(l);
  auto c = connect(kName);
  ASSERT_TRUE(c);
  auto s = l->accept(std::chrono::seconds(5));
  ASSERT_TRUE(s);
  s->set_write_timeout(std::chrono::milliseconds(50));
  std::vector<std::byte> big(8 << 20);
  auto w = s->write_all(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().err, ETIMEDOUT);
}

TEST_F(LocalSock, PeerOfAnotherUserIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = listen(kName);
  ASSERT_TRUE(l);
  // Let uid 65534 reach the socket so that only the credential check stands.
  ::chmod(dir().c_str(), 0711);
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
  ::chmod(dir().c_str(), 0700);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto s = l->accept(std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().err, EACCES);
  EXPECT_NE(
      s.error().text().find(": peer uid 65534 (pid " + std::to_string(pid) + ") is not this user — connection closed"),
      std::string::npos);
}

TEST(PeerAllowed, SameUserOrRoot) {
  EXPECT_TRUE(peer_allowed(0, 1000));
  EXPECT_TRUE(peer_allowed(1000, 1000));
  EXPECT_FALSE(peer_allowed(1001, 1000));
}

}  // namespace
}  // namespace kiv::localsock

#include "msg/loopsock.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace kiv::loopsock {

namespace {

constexpr int kListenBacklog = 128;
constexpr Duration kDiagAnswerTimeout{1000};
constexpr std::size_t kDiagAnswerBytes = 8192;

// Milliseconds left until `deadline` for poll: -1 without one, 0 once past.
int poll_millis(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<Duration>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

std::expected<sockaddr_storage, Error> parse_address(std::string_view text, socklen_t& len) {
  auto refuse = [&] {
    return std::unexpected(
        platform::plain_error("parse address " + std::string(text), "not a loopback socket address"));
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) return refuse();

  sockaddr_storage ss{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    std::string h(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return refuse();
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1 || (ntohl(a4->sin_addr.s_addr) >> 24) != 127) {
    return refuse();
  }
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  len = sizeof(sockaddr_in);
  return ss;
}

}  // namespace

std::expected<void, Error> Conn::wait_for(short events, std::string_view what) {
  pollfd p{fd_.get(), events, 0};
  for (;;) {
    int n = ::poll(&p, 1, poll_millis(deadline_));
    if (n > 0) return {};
    if (n == 0) return std::unexpected(platform::sys_error(std::string(what), ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(platform::sys_error(std::string(what)));
  }
}

std::expected<void, Error> Conn::read_exact(std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::recv(fd_.get(), buf.data() + done, buf.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(Error{"read", EPIPE, "failed to fill whole buffer"});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait_for(POLLIN, "read"); !w) return w;
    } else if (errno != EINTR) {
      return std::unexpected(platform::sys_error("read"));
    }
  }
  return {};
}

std::expected<void, Error> Conn::write_all(std::span<const std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait_for(POLLOUT, "write"); !w) return w;
    } else if (errno != EINTR) {
      return std::unexpected(platform::sys_error("write"));
    }
  }
  return {};
}

std::optional<unsigned> Conn::peer_uid() const {
  sockaddr_in self{}, peer{};
  socklen_t ls = sizeof self, lp = sizeof peer;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &ls) != 0 || self.sin_family != AF_INET ||
      ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &lp) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  fd::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  // Asks for exactly one socket: the peer's own end, whose source is our
  // remote end and whose destination is our local end.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = self.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  pollfd p{nl.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kDiagAnswerTimeout.count())) <= 0) return std::nullopt;
  alignas(nlmsghdr) char answer[kDiagAnswerBytes];
  ssize_t n = ::recv(nl.get(), answer, sizeof answer, 0);
  auto* head = reinterpret_cast<nlmsghdr*>(answer);
  if (n < 0 || !NLMSG_OK(head, static_cast<unsigned>(n)) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid;
}

bool Listener::wait_pending(Duration timeout) const {
  pollfd p{fd_.get(), POLLIN, 0};
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int n = ::poll(&p, 1, poll_millis(deadline));
    if (n > 0) return (p.revents & POLLIN) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::expected<Conn, Error> Listener::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Conn(fd::Fd(fd));
    if (errno != EINTR) return std::unexpected(platform::sys_error("accept"));
  }
}

std::expected<std::string, Error> Listener::local_address() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(platform::sys_error("getsockname"));
  }
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

std::expected<Listener, Error> bind_loopback() {
  fd::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(platform::sys_error("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(platform::sys_error("bind 127.0.0.1:0"));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(platform::sys_error("listen"));
  return Listener(std::move(fd));
}

bool is_loopback_address(std::string_view address) {
  socklen_t len = 0;
  return parse_address(address, len).has_value();
}

std::expected<Conn, Error> connect(std::string_view address, Duration timeout) {
  socklen_t len = 0;
  auto ss = parse_address(address, len);
  if (!ss) return std::unexpected(Error{ss.error().context, EINVAL, ss.error().reason});
  std::string ctx = "connect " + std::string(address);
  fd::Fd fd(::socket(ss->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(platform::sys_error("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(platform::sys_error(ctx));
    Conn pending{std::move(fd)};
    pending.set_deadline(Clock::now() + timeout);
    if (auto w = pending.wait_for(POLLOUT, ctx); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(pending.fd_.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
      return std::unexpected(platform::sys_error(ctx));
    }
    if (err != 0) return std::unexpected(platform::sys_error(ctx, err));
    pending.set_deadline(std::nullopt);
    return pending;
  }
  return Conn(std::move(fd));
}

}  // namespace kiv::loopsock

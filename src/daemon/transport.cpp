#include "daemon/transport.hpp"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "proto/emit.hpp"

namespace kiv::transport {

namespace {

// The next connection of a user allowed to talk to us, or the listener's
// failure with its errno.
std::expected<localsock::Stream, platform::Error> next_peer(localsock::Listener& listener) {
  while (true) {
    auto s = listener.accept();
    if (s || !s.error().is(EACCES)) return s;
    emit::emit_line("LOCAL_PEER_REFUSED: " + s.error().text());
  }
}

// Failures of accept that pass when descriptors or memory are given back.
bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

// The connections of one accept loop that are alive.
struct Live {
  std::mutex mu;
  std::condition_variable ended;  // notified when a connection gives its place back
  std::size_t count = 0;          // guarded by mu
};

// One place in a loop's count, given back when the connection's thread is
// done (or never started).
class Slot {
 public:
  explicit Slot(std::shared_ptr<Live> live) : live_(std::move(live)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!live_) return;
    {
      std::lock_guard lock(live_->mu);
      --live_->count;
    }
    live_->ended.notify_all();
  }

 private:
  std::shared_ptr<Live> live_;
};

// A place for one more connection, or none at the limit.
std::optional<Slot> take_slot(const std::shared_ptr<Live>& live, std::size_t max_live) {
  std::lock_guard lock(live->mu);
  if (live->count >= max_live) return std::nullopt;
  ++live->count;
  return Slot(live);
}

std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// Tells a connection over the limit why it is closed; it may not be reading.
void refuse(localsock::Stream& conn, const std::string& text) {
  conn.set_write_timeout(kRefusalWriteBound);
  (void)codec::write_frame(conn, catalogue::envelope(catalogue::kind::error, catalogue::ErrorEvent{text}));
}

}  // namespace

std::string HelloError::text() const {
  if (kind == Kind::IncompatibleVersion) {
    return "peer protocol version " + std::to_string(peer) + " below minimum supported " +
           std::to_string(min_supported);
  }
  return "expected peer role " + std::string(frame::role_title(expected)) + ", got " +
         std::string(frame::role_title(got));
}

frame::Hello new_hello(frame::Role role) { return frame::Hello{frame::kProtocolVersion, role}; }

std::expected<void, HelloError> check_hello(const frame::Hello& peer, frame::Role expected) {
  if (peer.protocol_version < frame::kMinProtocolVersion) {
    return std::unexpected(HelloError{.kind = HelloError::Kind::IncompatibleVersion, .peer = peer.protocol_version});
  }
  if (peer.role != expected) {
    return std::unexpected(
        HelloError{.kind = HelloError::Kind::UnexpectedRole, .expected = expected, .got = peer.role});
  }
  return {};
}

std::expected<localsock::Listener, Error> listen(std::string_view name) {
  auto l = localsock::listen(name);
  if (!l) return std::unexpected(codec::io_error(l.error()));
  return std::move(*l);
}

std::expected<localsock::Stream, Error> connect(std::string_view name, std::chrono::milliseconds timeout) {
  auto s = localsock::connect(name, timeout);
  if (!s) return std::unexpected(codec::io_error(s.error()));
  return std::move(*s);
}

std::expected<localsock::Stream, Error> accept(localsock::Listener& listener) {
  auto s = next_peer(listener);
  if (!s) return std::unexpected(codec::io_error(s.error()));
  return std::move(*s);
}

std::string refusal_text(std::string_view name, std::size_t max_live) {
  return std::string(name) + " socket busy: " + std::to_string(max_live) +
         " connections already served — connection refused; try again once some have closed";
}

std::expected<void, Error> serve_connections(localsock::Listener& listener, const AcceptLoop& loop) {
  const std::string tag = upper(loop.name);
  auto live = std::make_shared<Live>();
  bool starved = false;  // a back-off was reported and no accept has worked since
  bool capped = false;   // the limit was reported and no connection has been served since
  while (true) {
    auto accepted = next_peer(listener);
    if (!accepted) {
      if (!is_shortage(accepted.error().err)) return std::unexpected(codec::io_error(accepted.error()));
      if (!std::exchange(starved, true)) {
        emit::emit_line(tag + "_ACCEPT_BACKOFF: " + accepted.error().text() + " — accepting again every " +
                        std::to_string(kAcceptBackoff.count()) + "ms until it works");
      }
      std::unique_lock lock(live->mu);
      live->ended.wait_for(lock, kAcceptBackoff);
      continue;
    }
    starved = false;
    if (loop.stopping && loop.stopping()) return {};
    auto slot = take_slot(live, loop.max_live);
    if (!slot) {
      if (!std::exchange(capped, true)) {
        emit::emit_line(tag + "_CONN_CAP: " + std::to_string(loop.max_live) +
                        " connections live, the most this socket serves — refusing new ones until some close");
      }
      refuse(*accepted, refusal_text(loop.name, loop.max_live));
      continue;
    }
    capped = false;
    try {
      // Connection threads are never joined: each ends with its peer, or with the process.
      spawn(loop.name + "-conn", [serve = loop.serve, slot = std::move(*slot), conn = std::move(*accepted)]() mutable {
        serve(std::move(conn));
      }).detach();
    } catch (const std::system_error& e) {
      emit::emit_line(tag + "_CONN_UNSERVED: could not start a connection thread (" + std::string(e.what()) +
                      ") — connection dropped");
    }
  }
}

std::expected<void, Error> transport_hello_connect(localsock::Stream& stream, frame::Role own) {
  return codec::write_frame(
      stream, frame::Envelope::make(std::string(frame::kHelloKind), frame::hello_to_value(new_hello(own))));
}

std::expected<frame::Hello, Error> transport_hello_accept(localsock::Stream& stream, frame::Role expected,
                                                          std::chrono::milliseconds bound) {
  const auto before = stream.read_timeout();
  stream.set_read_timeout(bound);
  auto env = codec::read_frame(stream, kMaxHelloFrameBytes);
  stream.set_read_timeout(before);
  if (!env) {
    if (env.error().kind != codec::Kind::TimedOut) return std::unexpected(env.error());
    return std::unexpected(Error{codec::Kind::TimedOut,
                                 "no hello frame within " + std::to_string(bound.count()) + "ms — connection dropped"});
  }
  if (env->kind != frame::kHelloKind) {
    return std::unexpected(codec::invalid_data("expected hello frame, got kind " + json::debug_quoted(env->kind)));
  }
  auto hello = frame::hello_from_value(env->payload);
  if (!hello) return std::unexpected(codec::invalid_data(hello.error()));
  if (auto ok = check_hello(*hello, expected); !ok) return std::unexpected(codec::invalid_data(ok.error().text()));
  return *hello;
}

}  // namespace kiv::transport

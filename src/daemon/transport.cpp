#include "daemon/transport.hpp"

#include "base/json.hpp"
#include "proto/emit.hpp"

namespace kiv::transport {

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
  while (true) {
    auto s = listener.accept();
    if (s) return std::move(*s);
    if (!s.error().is(EACCES)) return std::unexpected(codec::io_error(s.error()));
    emit::emit_line("LOCAL_PEER_REFUSED: " + s.error().text());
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
  auto env = codec::read_frame(stream);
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

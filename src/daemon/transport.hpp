// Listening on and connecting to the daemon's local sockets, and the hello
// that opens every connection.
//
// The connecting side writes one Envelope of kind "hello" carrying its Hello
// and goes straight on; the accepting side reads that first frame, checks it
// and answers nothing. A connection whose hello fails the check is closed by
// its serving thread without a word. The accepting side waits for the hello
// a bounded time, so a client that connects and says nothing never holds a
// serving thread for long. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/codec.hpp"
#include "daemon/frame.hpp"
#include "platform/localsock.hpp"

namespace kiv::transport {

using Error = codec::Error;

// How long an acceptor waits for the hello frame.
inline constexpr std::chrono::milliseconds kHelloReadBound{10'000};

struct HelloError {
  enum class Kind { IncompatibleVersion, UnexpectedRole };
  Kind kind = Kind::IncompatibleVersion;
  std::uint32_t peer = 0;                                    // IncompatibleVersion
  std::uint32_t min_supported = frame::kMinProtocolVersion;  // IncompatibleVersion
  frame::Role expected = frame::Role::Brain;                 // UnexpectedRole
  frame::Role got = frame::Role::Brain;                      // UnexpectedRole

  // "peer protocol version <peer> below minimum supported <min>" or
  // "expected peer role <Expected>, got <Got>".
  std::string text() const;
};

frame::Hello new_hello(frame::Role role);
// The version is checked first: a version-0 hello with a wrong role reports
// the version. Versions above ours are accepted.
std::expected<void, HelloError> check_hello(const frame::Hello& peer, frame::Role expected);

std::expected<localsock::Listener, Error> listen(std::string_view name);
std::expected<localsock::Stream, Error> connect(std::string_view name,
                                                std::chrono::milliseconds timeout = localsock::kDefaultConnectTimeout);
// The next connection of a user allowed to talk to us. A peer of another
// user is closed with one "LOCAL_PEER_REFUSED:" notice and the wait goes on.
std::expected<localsock::Stream, Error> accept(localsock::Listener& listener);

// Writes the hello of `own` role; reads nothing.
std::expected<void, Error> transport_hello_connect(localsock::Stream& stream, frame::Role own);
// Reads and checks the peer's hello, waiting at most `bound` for it. Errors
// (all InvalidData unless the stream failed): "expected hello frame, got kind
// "<kind>"", the Hello reader's message, or the HelloError's text. The
// stream's read time-out is as before afterwards.
std::expected<frame::Hello, Error> transport_hello_accept(localsock::Stream& stream, frame::Role expected,
                                                          std::chrono::milliseconds bound = kHelloReadBound);

}  // namespace kiv::transport

// Listening on and connecting to the daemon's local sockets, and the hello
// that opens every connection.
//
// The connecting side writes one Envelope of kind "hello" carrying its Hello
// and goes straight on; the accepting side reads that first frame, checks it
// and answers nothing. A connection whose hello fails the check is closed by
// its serving thread without a word. The accepting side waits for the hello
// a bounded time and takes only a small first frame, so a client that
// connects and says nothing, or announces a huge frame, never holds a
// serving thread or memory for long.
//
// Every accept loop of the daemon is `serve_connections`: it survives
// running out of descriptors or memory (one notice, a short back-off, on),
// serves at most kMaxLiveConnections at once and refuses the rest with an
// "error" frame they can read, and returns only when its listener fails for
// good, leaving the consequence to its caller. Stateless apart from each
// loop's own count; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "daemon/codec.hpp"
#include "daemon/frame.hpp"
#include "platform/localsock.hpp"

namespace kiv::transport {

using Error = codec::Error;

// How long an acceptor waits for the hello frame.
inline constexpr std::chrono::milliseconds kHelloReadBound{10'000};
// The largest first frame an acceptor takes. A hello is under 100 bytes;
// anything longer before a peer has identified itself is refused unread.
inline constexpr std::uint32_t kMaxHelloFrameBytes = 4096;

// The most connections one listening socket serves at once. Each holds a
// descriptor and a thread or two; the rest are refused until some close.
inline constexpr std::size_t kMaxLiveConnections = 256;
// The pause of an accept loop after it ran out of descriptors or memory,
// cut short when one of its own connections ends.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// How long the refusal of a connection over the limit may take to write.
inline constexpr std::chrono::milliseconds kRefusalWriteBound{1000};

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

// An accept loop: what serves its connections and how it is told apart.
struct AcceptLoop {
  // Names the loop's notices ("<NAME>_CONN_CAP: …", upper-cased) and its
  // connection threads ("<name>-conn"): "broker", "seed".
  std::string name;
  std::size_t max_live = kMaxLiveConnections;
  // Serves one accepted connection to its end, on a thread of its own.
  std::function<void(localsock::Stream)> serve;
  // Asked after each accept when set: true ends the loop with success, the
  // connection just accepted closed unserved.
  std::function<bool()> stopping;
};

// The text a connection over the limit reads in its "error" frame:
// "<name> socket busy: <max> connections already served — connection
// refused; try again once some have closed".
std::string refusal_text(std::string_view name, std::size_t max_live);

// Accepts on `listener` and serves each connection on a new thread named
// "<name>-conn" (never joined: it ends with its peer or the process), with
// at most `loop.max_live` of them alive at once. On the way:
// - a peer of another user: closed, "LOCAL_PEER_REFUSED: <error>";
// - out of descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS): waits
//   kAcceptBackoff (less when a connection of this loop ends) and tries
//   again; "<NAME>_ACCEPT_BACKOFF: <error> — …" once until an accept works;
// - the limit reached: the connection reads one "error" frame carrying
//   `refusal_text` and is closed; "<NAME>_CONN_CAP: …" once until a
//   connection is served again;
// - no thread can be started: "<NAME>_CONN_UNSERVED: …", the connection is
//   dropped.
// Returns success when `loop.stopping` says so, else only with the
// listener's failure (ECANCELED once the listener is cancelled).
std::expected<void, Error> serve_connections(localsock::Listener& listener, const AcceptLoop& loop);

// Writes the hello of `own` role; reads nothing.
std::expected<void, Error> transport_hello_connect(localsock::Stream& stream, frame::Role own);
// Reads and checks the peer's hello, waiting at most `bound` for it and
// taking a frame of at most kMaxHelloFrameBytes. Errors (all InvalidData
// unless the stream failed): "frame too large: <N> bytes", "expected hello
// frame, got kind "<kind>"", the Hello reader's message, or the HelloError's
// text. The stream's read time-out is as before afterwards.
std::expected<frame::Hello, Error> transport_hello_accept(localsock::Stream& stream, frame::Role expected,
                                                          std::chrono::milliseconds bound = kHelloReadBound);

}  // namespace kiv::transport

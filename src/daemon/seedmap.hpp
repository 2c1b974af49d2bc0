// The seed socket: the daemon's liveness check, its stop, and the seed store.
//
// Server side: the daemon serves the seed socket on its main thread, last in
// its start order, one thread per connection, within the live-connection
// limit of every accept loop (daemon/transport.hpp). Every connection opens with
// the hello; after it, any number of frames, each answered in order:
//   "seed_put"  (Seed)     -> "seed_result" carrying the seed just stored
//   "seed_take" (TakeReq)  -> "seed_result" carrying the seed removed, or {}
//   "serve_request"        -> the served-files host's reply
//   "stop"                 -> "stopping"; then the accept loop ends
//   "ping"                 -> "pong"
//   anything else          -> ignored; the connection stays open
// A payload that does not decode ends its connection without a reply. The
// seed store lives in memory only: a seed stays until it is taken, replaced
// by one for the same parent pid, or the daemon ends.
//
// Client side: each call opens a fresh connection, makes one request, reads
// one reply and closes. The stop protocol: connect within 2 s, "stop", read
// "stopping", then ping every 10 ms (each ping bounded by 2 s) until a ping
// fails other than by timing out; a daemon still answering 5 s after
// "stopping" is an error. Errors keep their kinds: the stop protocol tells
// TimedOut from every other failure.
//
// Any thread; the store and the stop flag are shared by the accept loop and
// the connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "daemon/codec.hpp"
#include "daemon/frame.hpp"
#include "platform/localsock.hpp"
#include "store/endpoint/seed.hpp"

namespace kiv::seedmap {

using Error = codec::Error;
using seed::Seed;

// Bounds of the stop protocol.
inline constexpr std::chrono::milliseconds kStopConnectBound{2000};
inline constexpr std::chrono::milliseconds kStopPingBound{2000};
inline constexpr std::chrono::milliseconds kStopPingPause{10};
inline constexpr std::chrono::milliseconds kStopBarrier{5000};
// How long a client waits for the daemon's reply to one request. The daemon
// answers at once; a daemon that accepts and then never answers must not
// hold a command for ever.
inline constexpr std::chrono::milliseconds kReplyBound{10'000};

struct TakeReq {
  std::uint32_t parent_pid = 0;
};

struct SeedResult {
  std::optional<Seed> seed;
};

// The in-memory seed store: parent pid -> seed.
class SeedMap {
 public:
  // Stores `seed` under its parent_pid, replacing an earlier one.
  void put(Seed seed);
  // Removes and returns the seed for `parent_pid`.
  std::optional<Seed> take(std::uint32_t parent_pid);

 private:
  std::mutex mu_;
  std::map<std::uint32_t, Seed> seeds_;  // guarded by mu_
};

std::shared_ptr<SeedMap> seed_map_new();

// Answers a "serve_request" payload with the envelope to write back. Empty
// while no served-files host is attached: such a request then ends its
// connection without a reply.
using ServeHandler = std::function<frame::Envelope(const frame::Json& payload)>;

// Binds the seed socket `name` and serves it (transport::serve_connections,
// named "seed") until a "stop" has been answered (success), `end` is asked
// for (an error of kind Other: the accept was cancelled) or the listener
// fails for good (that error). A bind failure is returned at once.
std::expected<void, Error> seedmap_serve(std::string_view name, std::shared_ptr<SeedMap> store,
                                         ServeHandler serve = {}, std::stop_token end = {});

// Serves one accepted connection (its hello first) until the peer closes it
// (success), or a payload does not decode or a reply cannot be written.
std::expected<void, Error> seedmap_handle_conn(localsock::Stream conn, SeedMap& store, std::atomic<bool>& stop,
                                               std::string_view name, const ServeHandler& serve);

// A "seed_result" envelope carrying `seed`.
frame::Envelope seed_result_envelope(std::optional<Seed> seed);

// ---- clients ----

// Connects to `name` and says hello as every client does (role "brain").
std::expected<localsock::Stream, Error> connect_seed(std::string_view name);
// Success exactly when the daemon answers "pong"; another kind is
// InvalidData "expected pong".
std::expected<void, Error> seedmap_ping(std::string_view name);
std::expected<void, Error> seed_put(std::string_view name, const Seed& seed);
std::expected<std::optional<Seed>, Error> seed_take(std::string_view name, std::uint32_t parent_pid);
// The stop protocol (see above).
std::expected<void, Error> seedmap_stop(std::string_view name);

// The bounded steps of the stop protocol. Running out of `bound` is TimedOut
// "seed stop-path connect exceeded the bound (busy-name teardown window)",
// respectively "seed ping exceeded the stop-barrier bound (busy-name teardown
// window)".
std::expected<localsock::Stream, Error> connect_seed_bounded(std::string_view name, std::chrono::milliseconds bound);
std::expected<void, Error> ping_bounded(std::string_view name, std::chrono::milliseconds bound);

}  // namespace kiv::seedmap

template <>
struct kiv::rec::Record<kiv::seedmap::TakeReq> {
  using T = kiv::seedmap::TakeReq;
  static constexpr std::string_view name = "TakeReq";
  static constexpr auto fields = std::tuple{rec::field("parent_pid", &T::parent_pid)};
};

template <>
struct kiv::rec::Record<kiv::seedmap::SeedResult> {
  using T = kiv::seedmap::SeedResult;
  static constexpr std::string_view name = "SeedResult";
  static constexpr auto fields = std::tuple{rec::field("seed", &T::seed)};
};

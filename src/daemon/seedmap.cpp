#include "daemon/seedmap.hpp"

#include <stop_token>
#include <thread>

#include "daemon/transport.hpp"

namespace kiv::seedmap {

namespace {

using Clock = std::chrono::steady_clock;
using frame::Envelope;

constexpr std::string_view kStopConnectTimeout =
    "seed stop-path connect exceeded the bound (busy-name teardown window)";
constexpr std::string_view kPingTimeout = "seed ping exceeded the stop-barrier bound (busy-name teardown window)";
constexpr std::string_view kStopBarrierPassed = "daemon acked stopping but kept answering past the stop barrier";

std::expected<void, Error> reply(localsock::Stream& conn, std::string kind, frame::Json payload = nullptr) {
  return codec::write_frame(conn, Envelope::make(std::move(kind), std::move(payload)));
}

template <class T>
std::expected<T, Error> decode(const frame::Json& payload) {
  auto v = rec::read<T>(payload);
  if (!v) return std::unexpected(codec::invalid_data(v.error().text()));
  return std::move(*v);
}

// One request and its reply on a fresh connection.
std::expected<Envelope, Error> request(std::string_view name, std::string kind, frame::Json payload = nullptr) {
  auto conn = connect_seed(name);
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = codec::write_frame(*conn, Envelope::make(std::move(kind), std::move(payload))); !ok)
    return std::unexpected(ok.error());
  conn->set_read_timeout(kReplyBound);
  return codec::read_frame(*conn);
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

void SeedMap::put(Seed seed) {
  std::lock_guard lock(mu_);
  const std::uint32_t key = seed.parent_pid;
  seeds_.insert_or_assign(key, std::move(seed));
}

std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard lock(mu_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  Seed s = std::move(it->second);
  seeds_.erase(it);
  return s;
}

std::shared_ptr<SeedMap> seed_map_new() { return std::make_shared<SeedMap>(); }

Envelope seed_result_envelope(std::optional<Seed> seed) {
  return Envelope::make("seed_result", rec::to_json(SeedResult{std::move(seed)}));
}

std::expected<void, Error> seedmap_handle_conn(localsock::Stream conn, SeedMap& store, std::atomic<bool>& stop,
                                               std::string_view name, const ServeHandler& serve) {
  if (auto hello = transport::transport_hello_accept(conn, frame::Role::Brain); !hello)
    return std::unexpected(hello.error());
  while (true) {
    auto env = codec::read_frame(conn);
    if (!env) return {};  // the peer is gone (or sent garbage): the conversation is over
    std::expected<void, Error> written;
    if (env->kind == "seed_put") {
      auto s = decode<Seed>(env->payload);
      if (!s) return std::unexpected(s.error());
      Seed copy = *s;
      store.put(std::move(*s));
      written = codec::write_frame(conn, seed_result_envelope(std::move(copy)));
    } else if (env->kind == "seed_take") {
      auto req = decode<TakeReq>(env->payload);
      if (!req) return std::unexpected(req.error());
      written = codec::write_frame(conn, seed_result_envelope(store.take(req->parent_pid)));
    } else if (env->kind == "serve_request") {
      if (!serve) return std::unexpected(codec::invalid_data("served-files host not available in this daemon"));
      written = codec::write_frame(conn, serve(env->payload));
    } else if (env->kind == "stop") {
      if (auto ok = reply(conn, "stopping"); !ok) return ok;
      stop.store(true);
      conn.shutdown();
      // Wake the accept loop, which is blocked in accept, so it sees the flag.
      (void)transport::connect(name);
      return {};
    } else if (env->kind == "ping") {
      written = reply(conn, "pong");
    }
    if (!written) return written;
  }
}

std::expected<void, Error> seedmap_serve(std::string_view name, std::shared_ptr<SeedMap> store, ServeHandler serve,
                                         std::stop_token end) {
  auto listener = transport::listen(name);
  if (!listener) return std::unexpected(listener.error());
  // Declared after the listener, so it is gone before the listener closes.
  std::stop_callback on_end(end, [&l = *listener] { l.cancel(); });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shared_serve = std::make_shared<const ServeHandler>(std::move(serve));
  transport::AcceptLoop loop{
      .name = "seed",
      .serve =
          [store, stop, socket_name = std::string(name), shared_serve](localsock::Stream conn) {
            (void)seedmap_handle_conn(std::move(conn), *store, *stop, socket_name, *shared_serve);
          },
      // The listener closes and its file goes when this returns.
      .stopping = [stop] { return stop->load(); },
  };
  return transport::serve_connections(*listener, loop);
}

// ---- clients ----

std::expected<localsock::Stream, Error> connect_seed(std::string_view name) {
  auto conn = transport::connect(name);
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = transport::transport_hello_connect(*conn, frame::Role::Brain); !ok) return std::unexpected(ok.error());
  return std::move(*conn);
}

std::expected<void, Error> seedmap_ping(std::string_view name) {
  auto env = request(name, "ping");
  if (!env) return std::unexpected(env.error());
  if (env->kind != "pong") return std::unexpected(codec::invalid_data("expected pong"));
  return {};
}

std::expected<void, Error> seed_put(std::string_view name, const Seed& seed) {
  auto env = request(name, "seed_put", rec::to_json(seed));
  if (!env) return std::unexpected(env.error());
  return {};
}

std::expected<std::optional<Seed>, Error> seed_take(std::string_view name, std::uint32_t parent_pid) {
  auto env = request(name, "seed_take", rec::to_json(TakeReq{parent_pid}));
  if (!env) return std::unexpected(env.error());
  auto result = decode<SeedResult>(env->payload);
  if (!result) return std::unexpected(result.error());
  return std::move(result->seed);
}

std::expected<localsock::Stream, Error> connect_seed_bounded(std::string_view name, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  auto conn = transport::connect(name, bound);
  if (conn) {
    conn->set_write_timeout(left_until(deadline));
    if (auto ok = transport::transport_hello_connect(*conn, frame::Role::Brain); ok) {
      conn->set_write_timeout(std::nullopt);
      return std::move(*conn);
    } else {
      conn = std::unexpected(ok.error());
    }
  }
  if (conn.error().kind == codec::Kind::TimedOut)
    return std::unexpected(Error{codec::Kind::TimedOut, std::string(kStopConnectTimeout)});
  return std::unexpected(conn.error());
}

std::expected<void, Error> ping_bounded(std::string_view name, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  auto answered = [&]() -> std::expected<void, Error> {
    auto conn = transport::connect(name, bound);
    if (!conn) return std::unexpected(conn.error());
    conn->set_write_timeout(left_until(deadline));
    conn->set_read_timeout(left_until(deadline));
    if (auto ok = transport::transport_hello_connect(*conn, frame::Role::Brain); !ok) return ok;
    if (auto ok = reply(*conn, "ping"); !ok) return ok;
    auto env = codec::read_frame(*conn);
    if (!env) return std::unexpected(env.error());
    if (env->kind != "pong") return std::unexpected(codec::invalid_data("expected pong"));
    return {};
  }();
  if (!answered && answered.error().kind == codec::Kind::TimedOut)
    return std::unexpected(Error{codec::Kind::TimedOut, std::string(kPingTimeout)});
  return answered;
}

std::expected<void, Error> seedmap_stop(std::string_view name) {
  auto conn = connect_seed_bounded(name, kStopConnectBound);
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = reply(*conn, "stop"); !ok) return ok;
  conn->set_read_timeout(kReplyBound);
  auto env = codec::read_frame(*conn);
  if (!env) return std::unexpected(env.error());
  if (env->kind != "stopping") return std::unexpected(codec::invalid_data("expected stopping ack"));
  conn->shutdown();
  const auto deadline = Clock::now() + kStopBarrier;
  while (true) {
    auto ping = ping_bounded(name, kStopPingBound);
    if (!ping && ping.error().kind != codec::Kind::TimedOut) return {};  // fallen silent
    if (Clock::now() >= deadline) return std::unexpected(Error{codec::Kind::TimedOut, std::string(kStopBarrierPassed)});
    std::this_thread::sleep_for(kStopPingPause);
  }
}

}  // namespace kiv::seedmap

// Broker connections: one reader, many writers, every write bounded in time.
//
// A connection accepted on the broker socket is read by its dispatcher thread
// and written by many threads (replies, session event streams, network
// subscriptions). `BrokerConn` owns the write half and lends it to one writer
// at a time through a write gate; no lock is held while a frame is written.
// Each write has a deadline (the write bound). A watchdog thread,
// "conn-watchdog", watches the write in flight; when it passes its deadline,
// or a writer waiting for the gate passes its own, the connection is poisoned
// and retired: one "CONN_WRITE_POISONED:" line, the socket shut down in both
// directions (so the stuck write returns and the peer's end breaks too), and
// every later write fails at once. A write that fails by itself retires the
// connection the same way with one "CONN_WRITE_RETIRED:" line. A retired
// connection is never used again.
//
// Shared by reference (std::shared_ptr) between the dispatcher and the
// writers; every member function is safe from any thread. Destroying it writes
// the "transport-close" lifecycle line and waits for the watchdog to end; it
// must not be destroyed by the watchdog itself (the watchdog holds no owning
// reference, so it cannot be).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/codec.hpp"
#include "daemon/frame.hpp"
#include "platform/localsock.hpp"

namespace kiv::conn {

using Error = codec::Error;
using Clock = std::chrono::steady_clock;

// Write bound when KIV_BRAIN_WRITE_DEADLINE_MS is unset or unreadable.
inline constexpr std::chrono::milliseconds kDefaultWriteBound{15'000};
// Larger settings are cut to this, so a deadline never overflows the clock.
inline constexpr std::chrono::milliseconds kMaxWriteBound{std::chrono::hours(24 * 30)};
// How often the watchdog cancels a stuck write again until it returns.
inline constexpr std::chrono::milliseconds kRecancelPeriod{100};
// Notes longer than this are closed with "…".
inline constexpr std::size_t kNotesMaxBytes = 240;

// The bound for `value`, the text of KIV_BRAIN_WRITE_DEADLINE_MS: a decimal
// count of milliseconds, a leading "+" allowed; unset or unreadable gives 15 s.
std::chrono::milliseconds parse_write_bound(std::optional<std::string_view> value);
// The bound from this process's environment.
std::chrono::milliseconds write_bound();

// Fixes the process clock origin of "mono_ms" (once; later calls do nothing).
void init_clock();
// "wall_ms=<ms since the epoch> mono_ms=<ms since the clock origin>".
std::string clock_stamp();

enum class WriteResult { Written, Skipped };

class BrokerConn {
  struct Key {};  // only open_conn constructs

 public:
  BrokerConn(Key, localsock::Stream write_half, std::chrono::milliseconds bound);
  ~BrokerConn();
  BrokerConn(const BrokerConn&) = delete;
  BrokerConn& operator=(const BrokerConn&) = delete;

  std::uint64_t id() const { return id_; }
  bool poisoned() const { return poisoned_; }
  bool timed_out() const { return timed_out_; }

 private:
  friend std::shared_ptr<BrokerConn> open_conn(localsock::Stream, std::chrono::milliseconds);
  friend void annotate(BrokerConn&, std::string_view);
  friend std::string conn_label(const BrokerConn&);
  friend std::expected<void, Error> send_bounded(BrokerConn&, const codec::EncodedFrame&);
  friend std::expected<WriteResult, Error> bounded_write_if(BrokerConn&, const codec::EncodedFrame&,
                                                            const std::atomic<std::uint64_t>&, std::uint64_t);

  // The bounded write; with `cell`, the start condition of bounded_write_if.
  std::expected<WriteResult, Error> write(const codec::EncodedFrame& frame, const std::atomic<std::uint64_t>* cell,
                                          std::uint64_t expected);
  void retire(const std::optional<Error>& write_error);
  void disconnect_pipe();
  void watchdog_loop();

  const std::uint64_t id_;
  const std::chrono::milliseconds bound_;
  const localsock::Stream handle_;  // shuts the socket down from any thread

  mutable std::mutex notes_mu_;
  std::string notes_;  // guarded by notes_mu_

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  std::optional<localsock::Stream> gate_;  // guarded by gate_mu_; absent while a write is in flight

  struct InFlight {
    std::uint64_t number = 0;
    std::optional<Clock::time_point> deadline;  // none while no write is in flight
    // When the watchdog will next look by itself; none while it sleeps until
    // woken. A write starting with an earlier deadline wakes it.
    std::optional<Clock::time_point> next_look;
    bool cancelling = false;  // the watchdog waits for an expired write to return
    bool shutdown = false;
  };
  std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;
  InFlight inflight_;  // guarded by inflight_mu_

  std::mutex retired_mu_;
  std::optional<localsock::Stream> retired_;  // guarded by retired_mu_; never written again

  std::atomic<std::uint64_t> writes_{0};
  std::atomic<bool> write_start_noted_{false};
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> disconnected_{false};

  std::jthread watchdog_;  // last: started when everything else exists
};

// Takes the write half of an accepted broker connection and starts its
// watchdog. Without a watchdog thread (it could not be started) the
// connection still works; each write stays bounded by the socket's own
// write time-out.
std::shared_ptr<BrokerConn> open_conn(localsock::Stream write_half, std::chrono::milliseconds bound);

// Appends a role note ("role=brain"), space-separated, closing the notes with
// "…" once they would pass 240 bytes.
void annotate(BrokerConn& conn, std::string_view note);
// "conn=<id> <notes or role=unattributed> <clock stamp>".
std::string conn_label(const BrokerConn& conn);
// One "CONN_LIFECYCLE: <label> event=<event>[ <detail>] [REQ-CONN-POISON-ATTRIBUTION]" notice.
void lifecycle(const BrokerConn& conn, std::string_view event, std::string_view detail);

// Writes one frame within the bound. Errors: BrokenPipe "broker conn poisoned
// (bounded write retired the physical connection)" once retired; TimedOut
// "broker conn write exceeded its bound (conn poisoned + aborted)" when this
// write or the wait for the gate passed the deadline; the write's own error
// when it failed by itself. The envelope is serialised before the bound
// starts.
std::expected<void, Error> send_bounded(BrokerConn& conn, const frame::Envelope& envelope);
std::expected<void, Error> send_bounded(BrokerConn& conn, const codec::EncodedFrame& frame);
// The same, but when the write half becomes free and `cell` no longer holds
// `expected`, writes nothing and gives Skipped.
std::expected<WriteResult, Error> bounded_write_if(BrokerConn& conn, const frame::Envelope& envelope,
                                                   const std::atomic<std::uint64_t>& cell, std::uint64_t expected);
std::expected<WriteResult, Error> bounded_write_if(BrokerConn& conn, const codec::EncodedFrame& frame,
                                                   const std::atomic<std::uint64_t>& cell, std::uint64_t expected);

// Held by a viewer's event writer; its end writes the lifecycle event
// "writer-exit" with "role=viewer session=<session> reason=<reason>".
class ViewerExitGuard {
 public:
  ViewerExitGuard(std::shared_ptr<BrokerConn> conn, std::uint64_t session, std::string reason)
      : conn_(std::move(conn)), session_(session), reason_(std::move(reason)) {}
  ~ViewerExitGuard();
  ViewerExitGuard(const ViewerExitGuard&) = delete;
  ViewerExitGuard& operator=(const ViewerExitGuard&) = delete;
  void set_reason(std::string reason) { reason_ = std::move(reason); }

 private:
  std::shared_ptr<BrokerConn> conn_;
  std::uint64_t session_;
  std::string reason_;
};

}  // namespace kiv::conn

#include "daemon/conn.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/thread.hpp"
#include "proto/emit.hpp"

namespace kiv::conn {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kWatchdogName = "conn-watchdog";

std::atomic<std::uint64_t> g_next_id{1};

std::once_flag g_clock_once;
Clock::time_point g_clock_origin;  // set once through g_clock_once

void fix_origin() {
  std::call_once(g_clock_once, [] { g_clock_origin = Clock::now(); });
}

Error poisoned_error() {
  return Error{codec::Kind::BrokenPipe, "broker conn poisoned (bounded write retired the physical connection)"};
}

Error timed_out_error() {
  return Error{codec::Kind::TimedOut, "broker conn write exceeded its bound (conn poisoned + aborted)"};
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::chrono::milliseconds parse_write_bound(std::optional<std::string_view> value) {
  if (!value) return kDefaultWriteBound;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return kDefaultWriteBound;
  return std::min(std::chrono::milliseconds(std::min<std::uint64_t>(ms, kMaxWriteBound.count())), kMaxWriteBound);
}

std::chrono::milliseconds write_bound() {
  const char* v = std::getenv("KIV_BRAIN_WRITE_DEADLINE_MS");
  return parse_write_bound(v ? std::optional<std::string_view>(v) : std::nullopt);
}

void init_clock() { fix_origin(); }

std::string clock_stamp() {
  fix_origin();
  auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_clock_origin);
  return "wall_ms=" + std::to_string(std::max<long long>(wall.count(), 0)) + " mono_ms=" + std::to_string(mono.count());
}

// ---- BrokerConn ----

BrokerConn::BrokerConn(Key, localsock::Stream write_half, std::chrono::milliseconds bound)
    : id_(g_next_id.fetch_add(1)), bound_(bound), handle_(write_half.clone()) {
  // The socket's own time-out backs the watchdog up: without a watchdog a
  // frame's socket write still ends within the bound.
  write_half.set_write_timeout(bound);
  gate_.emplace(std::move(write_half));
}

std::shared_ptr<BrokerConn> open_conn(localsock::Stream write_half, std::chrono::milliseconds bound) {
  auto c = std::make_shared<BrokerConn>(BrokerConn::Key{}, std::move(write_half), bound);
  try {
    c->watchdog_ = spawn(std::string(kWatchdogName), [raw = c.get()] { raw->watchdog_loop(); });
  } catch (const std::system_error&) {
    // No thread: the connection works without a watchdog.
  }
  return c;
}

BrokerConn::~BrokerConn() {
  lifecycle(*this, "transport-close", std::string("poisoned=") + flag(poisoned_) + " timed_out=" + flag(timed_out_));
  {
    std::lock_guard lk(inflight_mu_);
    inflight_.shutdown = true;
  }
  inflight_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void annotate(BrokerConn& c, std::string_view note) {
  std::lock_guard lk(c.notes_mu_);
  if (c.notes_.ends_with(kEllipsis)) return;
  if (c.notes_.size() + note.size() + 1 > kNotesMaxBytes) {
    c.notes_ += kEllipsis;
    return;
  }
  if (!c.notes_.empty()) c.notes_ += ' ';
  c.notes_ += note;
}

std::string conn_label(const BrokerConn& c) {
  std::string notes;
  {
    std::lock_guard lk(c.notes_mu_);
    notes = c.notes_.empty() ? "role=unattributed" : c.notes_;
  }
  return "conn=" + std::to_string(c.id_) + " " + notes + " " + clock_stamp();
}

void lifecycle(const BrokerConn& c, std::string_view event, std::string_view detail) {
  emit::emit_line("CONN_LIFECYCLE: " + conn_label(c) + " event=" + std::string(event) + (detail.empty() ? "" : " ") +
                  std::string(detail) + " [REQ-CONN-POISON-ATTRIBUTION]");
}

void BrokerConn::retire(const std::optional<Error>& write_error) {
  if (!poisoned_.exchange(true)) {
    if (timed_out_) {
      emit::emit_line("CONN_WRITE_POISONED: " + conn_label(*this) +
                      " — physical broker conn retired: a write exceeded its " + std::to_string(bound_.count()) +
                      "ms bound; in-flight I/O aborted, conn never reused "
                      "[REQ-HAZARD-SHAREDSEND-NO-BLOCKING-WRITE-UNDER-LOCK]");
    } else {
      std::string detail = write_error ? std::string(codec::kind_name(write_error->kind)) + ": " + write_error->text()
                                       : std::string("write failed");
      emit::emit_line("CONN_WRITE_RETIRED: " + conn_label(*this) + " — organic write failure (" + detail +
                      "); physical broker conn poisoned + retired, never reused (same retire behavior as POISONED — "
                      "only the failure class differs) [REQ-CONN-POISON-DIAL-SCOPE]");
    }
  }
  // Shutting the socket down is how a write blocked in another thread is
  // cancelled: its poll wakes and the send fails.
  handle_.shutdown();
  { std::lock_guard lk(gate_mu_); }
  gate_cv_.notify_all();
  { std::lock_guard lk(inflight_mu_); }
  inflight_cv_.notify_all();
}

void BrokerConn::disconnect_pipe() {
  if (!disconnected_.exchange(true)) handle_.shutdown();
}

std::expected<WriteResult, Error> BrokerConn::write(const codec::EncodedFrame& frame,
                                                    const std::atomic<std::uint64_t>* cell, std::uint64_t expected) {
  const auto deadline = Clock::now() + bound_;
  std::unique_lock gate(gate_mu_);
  while (true) {
    if (poisoned_) return std::unexpected(poisoned_error());
    if (gate_) {
      if (cell && cell->load() != expected) return WriteResult::Skipped;
      if (!write_start_noted_.load() && !write_start_noted_.exchange(true)) lifecycle(*this, "write-start", "");
      localsock::Stream half = std::move(*gate_);
      gate_.reset();
      const std::uint64_t number = writes_.fetch_add(1) + 1;
      bool wake = false;
      {
        std::lock_guard lk(inflight_mu_);
        inflight_.number = number;
        inflight_.deadline = deadline;
        wake = !inflight_.next_look || deadline < *inflight_.next_look;
      }
      if (wake) inflight_cv_.notify_all();
      gate.unlock();

      auto written = codec::write_frame(half, frame);

      {
        std::lock_guard lk(inflight_mu_);
        inflight_.deadline.reset();
        wake = inflight_.cancelling;
      }
      if (wake) inflight_cv_.notify_all();
      // The socket's own time-out is this write passing its bound.
      if (!written && written.error().kind == codec::Kind::TimedOut) timed_out_ = true;
      gate.lock();
      if (written && !poisoned_) {
        gate_.emplace(std::move(half));
        gate.unlock();
        gate_cv_.notify_all();
        return WriteResult::Written;
      }
      gate.unlock();
      retire(written ? std::nullopt : std::optional<Error>(written.error()));
      disconnect_pipe();
      {
        std::lock_guard lk(retired_mu_);
        retired_.emplace(std::move(half));
      }
      gate_cv_.notify_all();
      if (timed_out_) return std::unexpected(timed_out_error());
      if (!written) return std::unexpected(written.error());
      return std::unexpected(poisoned_error());
    }
    if (Clock::now() >= deadline) {
      gate.unlock();
      timed_out_ = true;
      retire(std::nullopt);
      return std::unexpected(timed_out_error());
    }
    gate_cv_.wait_until(gate, deadline);
  }
}

std::expected<void, Error> send_bounded(BrokerConn& c, const frame::Envelope& envelope) {
  return send_bounded(c, codec::EncodedFrame(envelope));
}

std::expected<void, Error> send_bounded(BrokerConn& c, const codec::EncodedFrame& frame) {
  auto r = c.write(frame, nullptr, 0);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<WriteResult, Error> bounded_write_if(BrokerConn& c, const frame::Envelope& envelope,
                                                   const std::atomic<std::uint64_t>& cell, std::uint64_t expected) {
  return bounded_write_if(c, codec::EncodedFrame(envelope), cell, expected);
}

std::expected<WriteResult, Error> bounded_write_if(BrokerConn& c, const codec::EncodedFrame& frame,
                                                   const std::atomic<std::uint64_t>& cell, std::uint64_t expected) {
  return c.write(frame, &cell, expected);
}

void BrokerConn::watchdog_loop() {
  std::unique_lock lk(inflight_mu_);
  while (!inflight_.shutdown) {
    if (!inflight_.deadline) {
      inflight_.next_look.reset();
      inflight_cv_.wait(lk);  // until a write starts, the connection retires or shutdown
      continue;
    }
    // Whatever write is in flight now, it is the one to judge: writes that
    // started meanwhile, each with a later deadline, did not wake it.
    const std::uint64_t number = inflight_.number;
    const auto deadline = *inflight_.deadline;
    if (Clock::now() < deadline) {
      inflight_.next_look = deadline;
      inflight_cv_.wait_until(lk, deadline);
      continue;
    }
    auto same = [&] { return !inflight_.shutdown && inflight_.number == number && inflight_.deadline; };
    inflight_.next_look.reset();
    inflight_.cancelling = true;  // the write's return wakes it now
    lk.unlock();
    timed_out_ = true;
    retire(std::nullopt);
    lk.lock();
    // Cancel again until the stuck write returns.
    while (same()) {
      inflight_cv_.wait_for(lk, kRecancelPeriod);
      lk.unlock();
      retire(std::nullopt);
      lk.lock();
    }
    inflight_.cancelling = false;
    if (inflight_.shutdown) break;
    lk.unlock();
    disconnect_pipe();
    lk.lock();
  }
}

ViewerExitGuard::~ViewerExitGuard() {
  lifecycle(*conn_, "writer-exit", "role=viewer session=" + std::to_string(session_) + " reason=" + reason_);
}

}  // namespace kiv::conn

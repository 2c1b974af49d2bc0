// The broker's session table, the spawn claims beside it, and the
// per-endpoint resume records.
//
// A `HostedSession` is one row of the table: one child program the broker
// hosts under a pseudo-console, with the handles spawn made for it (the
// console, its input queue, its output reader). Its row values (endpoint,
// adapter, child pid, spawn instant) are fixed at spawn; what changes lives
// in its `host::SessionOutput`, the output and attach state behind the
// session's own lock (the output lock, host/output.hpp), shared with the
// threads that feed and drain it. A row is made only by spawn and removed
// only by its exit waiter or by spawn's reap of a dead session; the table's
// `removed` condition is signalled each time one leaves.
//
// `SpawnClaims` holds at most one claim per endpoint while a spawn for it is
// in flight (the single-flight gate of broker/spawn.hpp).
//
// Lock order: the session table, then the spawn claims; the session table
// before a session's lock, and the table lock is let go before a session lock
// is taken, except in the wedged-writer probe, which holds the table and then
// one session at a time.
//
// A `ResumeRecord` per endpoint, made on first use and kept for the life of
// the broker, holds the stamp generation that each end of a session of that
// endpoint advances under the record's lock; the sessions listing compares it
// so that a snapshot taken before a session ended never writes stale attach
// fields back into the endpoint's info.json.
//
// No lock here is ever found abandoned by a failed holder: a thread that
// throws ends the whole process (base/thread.hpp), so every lock is taken
// plainly. Every type is shared between threads under the locks named.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/host/input.hpp"
#include "daemon/broker/host/output.hpp"
#include "daemon/broker/host/session.hpp"
#include "platform/pty.hpp"
#include "term/reader.hpp"

namespace kiv::broker {

using Clock = host::Clock;

// One row of the session table. Move-only: it owns the output reader.
struct HostedSession {
  std::string endpoint;  // empty for an anonymous session
  std::string adapter;   // empty without an adapter
  std::optional<std::vector<std::string>> translation_binary;
  std::optional<std::string> install_dir;
  std::optional<std::uint32_t> pid;
  Clock::time_point spawned_at = Clock::now();
  std::shared_ptr<pty::PtySurface> pty;       // shared with the exit waiter
  std::shared_ptr<host::PtySink> pty_sink;    // the same console, shared with the input writer
  std::shared_ptr<host::SessionInput> input;  // the sending end of the input queue
  std::optional<reader::OutputReader> reader;
  std::shared_ptr<host::SessionOutput> output;  // never null in the table
  // Respawns of a faulted translation program, counted against its budget.
  std::shared_ptr<std::atomic<std::uint32_t>> translation_respawns = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<host::TranslatorLink> translator;  // none without a translation program

  // What the request handlers reach of the session.
  host::SessionView view() const { return host::SessionView{output, input, pty_sink, translator}; }
};

// The session table, shared with the threads that end sessions.
struct SessionTable {
  std::mutex mu;
  std::condition_variable removed;              // signalled after a row leaves
  std::map<std::uint64_t, HostedSession> rows;  // guarded by mu; keyed by session id
};

// The claim on an endpoint while a spawn for it is in flight.
struct SpawnClaim {
  std::string phase;  // the last phase its spawn reached
  Clock::time_point since;  // when that phase began
  std::uint64_t gen = 0;
};

struct SpawnClaims {
  std::mutex mu;
  std::condition_variable released;                             // signalled after a claim leaves
  std::map<std::string, SpawnClaim, std::less<>> by_endpoint;  // guarded by mu
  std::atomic<std::uint64_t> generation{0};  // the last claim generation handed out (the first is 1)
};

struct ResumeRecord {
  std::mutex mu;                            // held while the generation is advanced or compared
  std::atomic<std::uint64_t> stamp_gen{0};  // advanced once by every end of a session of the endpoint
};

// Every endpoint's resume record, made on first use and never removed.
class ResumeRecords {
 public:
  std::shared_ptr<ResumeRecord> get(std::string_view endpoint);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ResumeRecord>, std::less<>> records_;  // guarded by mu_
};

}  // namespace kiv::broker

// The message spool against plain SQLite, measured in one run.
//
// Spooling opens, prepares and migrates its database on every call (no
// connection is cached, so every process sees any file layout), so one
// enqueue costs far more than one insert. This benchmark shows how much:
// 10,000 enqueues followed by one drain, against 10,000 inserts of the same
// rows in a single transaction on one connection. The fair anchor for one
// message is the second pair: one enqueue against what any one-shot writer
// of plain SQLite pays per message (open, one INSERT in its own
// transaction, close, with the same journal and synchronous settings).
// Both ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ratio.hpp"
#include "store/mechanics/db.hpp"
#include "store/delivery/spool.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 10'000;
constexpr const char* kSpoolCase = "SpoolEnqueueAndDrain";
constexpr const char* kRawCase = "RawInsertsOneTransaction";
constexpr const char* kEnqueueOneCase = "SpoolEnqueueOne";
constexpr const char* kRawOneCase = "RawInsertOneOpenPerMessage";
constexpr const char* kEnqueueHeldCase = "SpoolEnqueueOneWhileItsListenerHoldsItOpen";
constexpr int kPerMessageIterations = 500;

// A fresh directory for one case, removed afterwards.
struct Scratch {
  fs::path dir;
  explicit Scratch(const char* name) {
    dir = fs::temp_directory_path() / ("kiv-spool-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void SpoolEnqueueAndDrain(benchmark::State& state) {
  Scratch s(kSpoolCase);
  int round = 0;
  for (auto _ : state) {
    const fs::path perch = s.dir / std::to_string(++round);
    for (int i = 0; i < kMessages; ++i) {
      if (!kiv::spool::enqueue(perch, "bench", "message body " + std::to_string(i))) state.SkipWithError("enqueue");
    }
    auto taken = kiv::spool::pending_ready(perch, kiv::spool::SpoolClaim::make(kiv::spool::SpoolLeg::RelayBacklog,
                                                                               std::nullopt, std::nullopt));
    if (!taken || taken->size() != static_cast<std::size_t>(kMessages)) state.SkipWithError("drain");
  }
}

void RawInsertsOneTransaction(benchmark::State& state) {
  Scratch s(kRawCase);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = kiv::db::open(s.dir / ("raw-" + std::to_string(++round) + ".db"));
    if (!conn || !kiv::db::exec(conn->get(),
                                "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                                "body TEXT NOT NULL, created_at INTEGER NOT NULL)")) {
      state.SkipWithError("setup");
      break;
    }
    state.ResumeTiming();
    sqlite3* c = conn->get();
    (void)kiv::db::exec(c, "BEGIN IMMEDIATE");
    auto st = kiv::db::Statement::prepare(c, "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)");
    for (int i = 0; i < kMessages; ++i) {
      const std::string body = "message body " + std::to_string(i);
      (void)st->bind(1, std::string_view("bench"));
      (void)st->bind(2, std::string_view(body));
      (void)st->bind(3, std::int64_t{i});
      if (!st->step()) state.SkipWithError("insert");
      st->reset();
    }
    (void)kiv::db::exec(c, "COMMIT");
  }
}

void SpoolEnqueueOne(benchmark::State& state) {
  Scratch s(kEnqueueOneCase);
  const fs::path perch = s.dir / "perch";
  if (!kiv::spool::enqueue(perch, "bench", "first")) state.SkipWithError("setup");
  int i = 0;
  for (auto _ : state) {
    if (!kiv::spool::enqueue(perch, "bench", "message body " + std::to_string(++i))) state.SkipWithError("enqueue");
  }
}

// The same while a long-lived process (a ready listener) keeps the spool
// open: a sender's close is then not the last one, which would checkpoint the
// journal and delete it.
void SpoolEnqueueOneWhileItsListenerHoldsItOpen(benchmark::State& state) {
  Scratch s(kEnqueueHeldCase);
  const fs::path perch = s.dir / "perch";
  auto held = kiv::spool::open_spool(perch);
  if (!held) state.SkipWithError("setup");
  int i = 0;
  for (auto _ : state) {
    if (!kiv::spool::enqueue(perch, "bench", "message body " + std::to_string(++i))) state.SkipWithError("enqueue");
  }
}

// A one-shot writer of plain SQLite: the journal as the spool keeps it (WAL),
// SQLite's default synchronous level, which the spool keeps too.
void RawInsertOneOpenPerMessage(benchmark::State& state) {
  Scratch s(kRawOneCase);
  const std::string path = (s.dir / "raw.db").string();
  auto exec = [](sqlite3* c, const char* sql) { return sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  {
    sqlite3* c = nullptr;
    const bool made = sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                          SQLITE_OK &&
                      exec(c, "PRAGMA journal_mode=WAL") &&
                      exec(c,
                           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                           "body TEXT NOT NULL, created_at INTEGER NOT NULL)");
    sqlite3_close(c);
    if (!made) state.SkipWithError("setup");
  }
  int i = 0;
  for (auto _ : state) {
    sqlite3* c = nullptr;
    sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    const std::string body = "message body " + std::to_string(++i);
    const bool ok = exec(c, "BEGIN IMMEDIATE") &&
                    sqlite3_prepare_v2(c, "INSERT INTO messages (from_id, body, created_at) VALUES ('bench', ?1, 0)",
                                       -1, &st, nullptr) == SQLITE_OK &&
                    sqlite3_bind_text(st, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC) ==
                        SQLITE_OK &&
                    sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!ok || !exec(c, "COMMIT")) state.SkipWithError("insert");
    sqlite3_close(c);
  }
}

BENCHMARK(SpoolEnqueueAndDrain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawInsertsOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SpoolEnqueueOne)->Iterations(kPerMessageIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SpoolEnqueueOneWhileItsListenerHoldsItOpen)
    ->Iterations(kPerMessageIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(RawInsertOneOpenPerMessage)
    ->Iterations(kPerMessageIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    const double spool = r.time_of(std::string(kSpoolCase) + "/iterations:1/real_time");
    const double raw = r.time_of(std::string(kRawCase) + "/iterations:3/real_time");
    if (spool > 0 && raw > 0)
      std::printf("spool enqueue+drain of %d messages is %.1fx the raw single-transaction insert\n", kMessages,
                  spool / raw);
    const std::string per = "/iterations:" + std::to_string(kPerMessageIterations) + "/real_time";
    r.print_ratio("one spool enqueue is %.2fx one raw open-insert-close of plain SQLite\n", kEnqueueOneCase + per,
                  kRawOneCase + per);
    r.print_ratio("one spool enqueue while its listener holds it open is %.2fx one raw open-insert-close\n",
                  kEnqueueHeldCase + per, kRawOneCase + per);
  });
}

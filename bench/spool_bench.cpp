// The message spool against plain SQLite, measured in one run.
//
// Spooling opens, prepares and migrates its database on every call (no
// connection is cached, so every process sees any file layout), so one
// enqueue costs far more than one insert. This benchmark shows how much:
// 10,000 enqueues followed by one drain, against 10,000 inserts of the same
// rows in a single transaction on one connection. The ratio is printed at
// the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ratio.hpp"
#include "store/db.hpp"
#include "store/spool.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 10'000;
constexpr const char* kSpoolCase = "SpoolEnqueueAndDrain";
constexpr const char* kRawCase = "RawInsertsOneTransaction";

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

BENCHMARK(SpoolEnqueueAndDrain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawInsertsOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    const double spool = r.time_of(std::string(kSpoolCase) + "/iterations:1/real_time");
    const double raw = r.time_of(std::string(kRawCase) + "/iterations:3/real_time");
    if (spool > 0 && raw > 0)
      std::printf("spool enqueue+drain of %d messages is %.1fx the raw single-transaction insert\n", kMessages,
                  spool / raw);
  });
}

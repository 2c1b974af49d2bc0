// The daemon's two hot paths against a plain Unix-socket connect measured in
// the same run: `kiv node start` until the daemon answers its alive ping, and
// the alive check of a running daemon (what every verb that needs the daemon
// pays first). Runs on a home and runtime directory of its own, launching
// through a fork rung; prints each ratio at the end.
#include <benchmark/benchmark.h>

#include "ratio.hpp"
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/lifecycle/presence.hpp"
#include "daemon/seedmap.hpp"
#include "platform/localsock.hpp"
#include "platform/proc.hpp"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPlainSocket = "kiv-bench-plain.sock";

int run_kiv(std::vector<std::string> args) {
  args.insert(args.begin(), KIV_BIN);
  return kiv::bench::spawn_and_wait(KIV_BIN, std::move(args), {.out = "/dev/null", .err = "/dev/null"});
}

// Stops the daemon and waits until its process is gone, so the next start
// begins from nothing.
void stop_daemon() {
  auto pid_text = [] {
    FILE* f = std::fopen(kiv::daemon::daemon_pid_path().c_str(), "r");
    unsigned long pid = 0;
    if (f != nullptr) {
      if (std::fscanf(f, "%lu", &pid) != 1) pid = 0;
      std::fclose(f);
    }
    return static_cast<kiv::proc::Pid>(pid);
  }();
  (void)kiv::seedmap::seedmap_stop(kiv::daemon::seed_socket_name());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pid_text != 0 && !kiv::proc::pid_gone(pid_text) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
}

void BM_PlainUnixConnect(benchmark::State& state) {
  auto listener = kiv::localsock::listen(kPlainSocket);
  if (!listener) {
    state.SkipWithError(listener.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto client = kiv::localsock::connect(kPlainSocket);
    auto server = listener->accept(1s);
    benchmark::DoNotOptimize(client.has_value() && server.has_value());
  }
}
BENCHMARK(BM_PlainUnixConnect)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartUntilPing(benchmark::State& state) {
  for (auto _ : state) {
    run_kiv({"node", "start"});
    if (!kiv::daemon::daemon_alive()) {
      state.SkipWithError("the daemon did not answer after `kiv node start`");
      break;
    }
    state.PauseTiming();
    stop_daemon();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUntilPing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AliveCheck(benchmark::State& state) {
  run_kiv({"node", "start"});
  for (auto _ : state) benchmark::DoNotOptimize(kiv::daemon::daemon_alive());
  stop_daemon();
}
BENCHMARK(BM_AliveCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);


}  // namespace

using kiv::bench::RatioReporter;

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kiv-daemon-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  const fs::path root(dir);
  fs::create_directories(root / "rt");
  ::setenv("KIV_HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "rt").c_str(), 1);
  ::setenv("KIV_FORCE_LAUNCH_RUNG", "doublefork", 1);

  return kiv::bench::run_benchmarks(argc, argv, [&](const kiv::bench::RatioReporter& r) {
    r.print_ratio("node start until ping / plain unix connect: %.1f\n", "BM_StartUntilPing/iterations:10/real_time",
                  "BM_PlainUnixConnect/real_time");
    r.print_ratio("alive check / plain unix connect: %.2f\n", "BM_AliveCheck/real_time",
                  "BM_PlainUnixConnect/real_time");
    if (kiv::daemon::daemon_alive()) stop_daemon();
    std::error_code ec;
    fs::remove_all(root, ec);
  });
}

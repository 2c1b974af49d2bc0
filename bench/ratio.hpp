// What every benchmark program shares: a console reporter that also keeps
// each benchmark's real time per iteration (in nanoseconds, whatever unit it
// was shown in) and its "bytes_per_second" rate, so a program can print
// ratios against a baseline measured in the same run; the program's main;
// and the plain posix_spawn-and-wait the baselines and the command-line
// cases are timed with.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kiv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0 || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() * unit_ns(r.time_unit);
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end())
        rates_[r.benchmark_name()] = it->second.value;
    }
  }
  // The time of the benchmark named `name` (as reported, e.g. "BM_X/real_time"), 0 when it did not run.
  double time_of(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  // Its bytes per second, 0 when it did not run or set none.
  double rate_of(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  // Prints `format` with the time of `measured` over the time of `baseline`
  // when both ran.
  void print_ratio(const char* format, const std::string& measured, const std::string& baseline) const {
    const double m = time_of(measured), b = time_of(baseline);
    if (m > 0 && b > 0) std::printf(format, m / b);
  }

 private:
  static double unit_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

// A benchmark program's main: runs the benchmarks the command line selects,
// then hands the reporter to `report` for the ratios.
template <class Report>
int run_benchmarks(int argc, char** argv, Report report) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  benchmark::Shutdown();
  return 0;
}

// Where a spawned program's standard streams go; none keeps ours.
struct Stdio {
  std::optional<std::string> in, out, err;
};

// Starts `path` with `args` (argv[0] included) and waits for it: its wait
// status, or -1 when it could not be started.
inline int spawn_and_wait(const char* path, std::vector<std::string> args, const Stdio& stdio = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdio.in) posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, stdio.in->c_str(), O_RDONLY, 0);
  if (stdio.out) posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdio.out->c_str(), O_WRONLY, 0);
  if (stdio.err) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stdio.err->c_str(), O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return status;
}

}  // namespace kiv::bench

// Start-up cost of `kiv --version` (the path every agent turn pays) against
// `/bin/true` measured in the same run; prints the ratio of the two.
#include <benchmark/benchmark.h>

#include "ratio.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

void run_once(const char* path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) run_once("/bin/true", {"true"});
}
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KivVersion(benchmark::State& state) {
  for (auto _ : state) run_once(KIV_BIN, {"kiv", "--version"});
}
BENCHMARK(BM_KivVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);


}  // namespace

using kiv::bench::RatioReporter;

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double base = reporter.time_of("BM_BinTrue/real_time");
  double kiv = reporter.time_of("BM_KivVersion/real_time");
  if (base > 0 && kiv > 0) std::printf("kiv --version / /bin/true start-up ratio: %.2f\n", kiv / base);
  benchmark::Shutdown();
  return 0;
}

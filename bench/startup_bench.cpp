// Start-up cost of `kiv --version` (the path every agent turn pays) against
// two baselines measured in the same run, `/bin/true` and an ordinary C++
// hello world; prints both ratios and the size of the kiv executable.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ratio.hpp"

namespace {

void run_once(const char* path, std::vector<std::string> args) {
  (void)kiv::bench::spawn_and_wait(path, std::move(args), {.out = "/dev/null"});
}

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) run_once("/bin/true", {"true"});
}
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CxxHello(benchmark::State& state) {
  for (auto _ : state) run_once(HELLO_BIN, {"hello"});
}
BENCHMARK(BM_CxxHello)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KivVersion(benchmark::State& state) {
  for (auto _ : state) run_once(KIV_BIN, {"kiv", "--version"});
}
BENCHMARK(BM_KivVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    r.print_ratio("kiv --version / /bin/true start-up ratio: %.2f\n", "BM_KivVersion/real_time", "BM_BinTrue/real_time");
    r.print_ratio("kiv --version / C++ hello start-up ratio: %.2f\n", "BM_KivVersion/real_time",
                  "BM_CxxHello/real_time");
    struct stat st {};
    if (::stat(KIV_BIN, &st) == 0)
      std::printf("kiv binary size: %.1f MiB (%lld bytes)\n", static_cast<double>(st.st_size) / (1024.0 * 1024.0),
                  static_cast<long long>(st.st_size));
  });
}

// Start-up cost of `kiv --version` (the path every agent turn pays) against
// `/bin/true` measured in the same run; prints the ratio of the two.
#include <benchmark/benchmark.h>

#include "ratio.hpp"
#include <unistd.h>

#include <string>
#include <vector>


namespace {

void run_once(const char* path, std::vector<std::string> args) {
  (void)kiv::bench::spawn_and_wait(path, std::move(args), {.out = "/dev/null"});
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

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    r.print_ratio("kiv --version / /bin/true start-up ratio: %.2f\n", "BM_KivVersion/real_time", "BM_BinTrue/real_time");
  });
}

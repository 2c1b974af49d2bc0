// Feeding the screen model against a plain memchr scan, measured in one run.
//
// The transcript is the recorded sessions of tests/fixtures/term (bash, less,
// vim, top) repeated to kTranscriptBytes: prompts, colours, cursor movement,
// scrolling and full-screen redraws as real programs write them. Three cases
// go over the same bytes: a memchr scan for ESC (the floor: touching every
// byte once), the parser alone with reports that do nothing, and
// `Screen::feed` on a 24 x 80 screen. Each reports bytes per second; the
// ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ratio.hpp"
#include "term/screen.hpp"
#include "term/vtparse.hpp"

namespace {

constexpr size_t kTranscriptBytes = 16 * 1024 * 1024;
constexpr const char* kMemchrCase = "MemchrScan";
constexpr const char* kParserCase = "ParserOnly";
constexpr const char* kFeedCase = "ScreenFeed";

const std::string& transcript() {
  static const std::string bytes = [] {
    const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "term";
    std::string sessions;
    for (const char* name : {"bash.raw", "less.raw", "vim.raw", "top.raw"}) {
      std::ifstream in(dir / name, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      sessions += s.str();
    }
    std::string out;
    if (sessions.empty()) return out;
    out.reserve(kTranscriptBytes + sessions.size());
    while (out.size() < kTranscriptBytes) out += sessions;
    return out;
  }();
  return bytes;
}

bool have_transcript(benchmark::State& state) {
  if (!transcript().empty()) return true;
  state.SkipWithError("the recorded sessions under tests/fixtures/term were not found");
  return false;
}

void MemchrScan(benchmark::State& state) {
  if (!have_transcript(state)) return;
  const std::string& t = transcript();
  for (auto _ : state) {
    size_t escapes = 0;
    const char* p = t.data();
    const char* end = p + t.size();
    while ((p = static_cast<const char*>(std::memchr(p, 0x1b, static_cast<size_t>(end - p)))) != nullptr) {
      ++escapes;
      ++p;
    }
    benchmark::DoNotOptimize(escapes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// Reports that do nothing but keep the compiler from dropping them.
struct Discard {
  size_t n = 0;
  void print(char32_t c) { n += c; }
  void execute(uint8_t b) { n += b; }
  void csi_dispatch(const kiv::vtparse::Csi& c) { n += c.final_byte; }
  void esc_dispatch(const kiv::vtparse::Esc& e) { n += e.final_byte; }
  void osc_dispatch(const kiv::vtparse::Osc& o) { n += o.raw.size(); }
  void hook(const kiv::vtparse::Csi&) {}
  void put(uint8_t) {}
  void unhook() {}
};

void ParserOnly(benchmark::State& state) {
  if (!have_transcript(state)) return;
  const std::string& t = transcript();
  kiv::vtparse::Parser parser;
  Discard sink;
  for (auto _ : state) parser.advance(t, sink);
  benchmark::DoNotOptimize(sink.n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void ScreenFeed(benchmark::State& state) {
  if (!have_transcript(state)) return;
  const std::string& t = transcript();
  kiv::screen::Screen screen(24, 80);
  for (auto _ : state) screen.feed(t);
  benchmark::DoNotOptimize(screen.cursor_position());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

BENCHMARK(MemchrScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ParserOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScreenFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    const double scan = r.rate_of(std::string(kMemchrCase) + "/real_time") / 1e6;
    const double parser = r.rate_of(std::string(kParserCase) + "/real_time") / 1e6;
    const double feed = r.rate_of(std::string(kFeedCase) + "/real_time") / 1e6;
    if (scan <= 0 || parser <= 0 || feed <= 0) return;
    std::printf("memchr scan %.0f MB/s, parser %.0f MB/s, screen feed %.0f MB/s: feed is %.1fx slower than the scan\n",
                scan, parser, feed, scan / feed);
  });
}

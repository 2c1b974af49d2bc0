// Output throughput of a hosted session against a plain `cat` in the same
// run. The session host's part of every byte a hosted child prints (the
// console's reader, sequence numbers and ring, the screen model, one base64
// frame per chunk, a bounded queue and writer thread per party) is measured
// on a hosted `cat` of one large file with one viewer and with eight
// viewers beside its controller (the connection that asked for it), each
// party drained by a client thread of its own; the baseline is `cat` of the
// same file to /dev/null. Each case is timed from the moment the child is
// told to go until every party holds the session's "exit"; the ratios to the
// baseline are printed at the end.
//
// A viewer whose client falls a whole queue behind the child is evicted by
// the session host: it is told "viewer_evicted" and never gets an "exit".
// Its drain ends there, and the iteration reports it in "viewers_evicted",
// since it then timed less than the whole of the work.
//
// The broker here is built in-process on a home and runtime directory of
// its own, with connections that bypass the dispatcher.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/host/attach.hpp"
#include "daemon/broker/host/input.hpp"
#include "daemon/broker/spawn.hpp"
#include "daemon/broker/state.hpp"
#include "daemon/conn.hpp"
#include "daemon/transport.hpp"
#include "ratio.hpp"


namespace {

namespace fs = std::filesystem;
namespace broker = kiv::broker;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 16 * 1024 * 1024;
constexpr const char* kSocket = "kiv-daemon-broker-00000000bench0b5.sock";
constexpr const char* kPlainCase = "BM_CatToDevNull";
constexpr const char* kHostedCase = "BM_HostedCat";

// The bench's own home, runtime directory, file and broker.
struct World {
  fs::path root;
  fs::path file;
  std::shared_ptr<broker::BrokerState> state;
  std::string error;

  World() {
    char tmpl[] = "/tmp/kiv-host-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "rt");
    ::setenv("KIV_HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "rt").c_str(), 1);
    // Lines of varied printable text, as a build log or a listing would print.
    file = root / "big.txt";
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (std::size_t written = 0, n = 0; written < kFileBytes; ++n) {
      line = "line " + std::to_string(n) + ": ";
      for (std::size_t i = 0; i < 40 + n % 60; ++i) line += static_cast<char>('!' + (n * 31 + i * 7) % 94);
      line += '\n';
      out << line;
      written += line.size();
    }
    auto built = broker::build_broker(kSocket, root / "home" / "daemon-effects.log");
    if (!built) {
      error = built.error().text();
      return;
    }
    state = *built;
  }
  ~World() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// A broker connection and its client end.
struct Party {
  kiv::localsock::Stream client;
  std::shared_ptr<kiv::conn::BrokerConn> conn;
};

std::optional<Party> connect_party(broker::BrokerState& state) {
  auto client = kiv::transport::connect(kSocket);
  if (!client) return std::nullopt;
  auto server = state.listener.accept(std::chrono::seconds(10));
  if (!server) return std::nullopt;
  client->set_read_timeout(std::chrono::seconds(60));
  return Party{std::move(*client), kiv::conn::open_conn(std::move(*server), std::chrono::seconds(60))};
}

// How a party's drain ended.
enum class Drained { Exit, Evicted, Broken };

// Reads whole frames until the session's "exit", the party's eviction or
// the end; only the frame's kind is looked at, so the client costs as little
// as it can.
Drained drain_until_exit(kiv::localsock::Stream& s) {
  std::vector<std::byte> body;
  while (true) {
    std::uint32_t be = 0;
    auto got = s.read_full(std::as_writable_bytes(std::span(&be, 1)));
    if (!got || *got != sizeof be) return Drained::Broken;
    body.resize(ntohl(be));
    got = s.read_full(body);
    if (!got || *got != body.size()) return Drained::Broken;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.find("\"kind\":\"exit\"") != std::string_view::npos) return Drained::Exit;
    if (text.find("\"kind\":\"viewer_evicted\"") != std::string_view::npos) return Drained::Evicted;
  }
}

// `cat` of the file to /dev/null: the floor a hosted cat is compared with.
void BM_CatToDevNull(benchmark::State& st) {
  World& w = world();
  if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
  for (auto _ : st) {
    const auto start = Clock::now();
    (void)kiv::bench::spawn_and_wait("/bin/cat", {"/bin/cat", w.file.string()}, {.out = "/dev/null"});
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

// A hosted `cat` of the file with its controller and `viewers` viewers.
void BM_HostedCat(benchmark::State& st) {
  World& w = world();
  if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
  const auto viewers = static_cast<std::size_t>(st.range(0));
  broker::BrokerState& state = *w.state;
  for (auto _ : st) {
    std::vector<Party> parties;
    auto controller = connect_party(state);
    if (!controller) return st.SkipWithError("no broker connection");
    parties.push_back(std::move(*controller));

    // The child waits for its go, so that every viewer sees all of it.
    kiv::msg::SpawnReq req;
    req.program = "sh";
    req.args = {"-c", "read go; exec cat \"$0\"", w.file.string()};
    req.rows = 24;
    req.cols = 80;
    auto spawned = broker::broker_spawn_session(state, req, parties[0].conn, broker::SpawnPolicy::ResumeOrReuse);
    if (!spawned || !*spawned) return st.SkipWithError("spawn failed");
    std::shared_ptr<broker::host::SessionOutput> output;
    std::shared_ptr<broker::host::SessionInput> input;
    {
      std::lock_guard table(state.sessions->mu);
      auto& row = state.sessions->rows.at(**spawned);
      output = row.output;
      input = row.input;
    }
    for (std::size_t i = 0; i < viewers; ++i) {
      auto viewer = connect_party(state);
      if (!viewer) return st.SkipWithError("no broker connection");
      broker::host::attach_viewer(*output->lock(), viewer->conn, 0, std::nullopt);
      parties.push_back(std::move(*viewer));
    }
    output.reset();

    std::atomic<std::size_t> finished{0};
    std::atomic<std::size_t> evicted{0};
    std::vector<std::jthread> readers;
    const auto start = Clock::now();
    for (auto& p : parties) {
      readers.emplace_back([&finished, &evicted, &p] {
        const Drained end = drain_until_exit(p.client);
        finished += end == Drained::Exit ? 1 : 0;
        evicted += end == Drained::Evicted ? 1 : 0;
      });
    }
    broker::host::enqueue_input(*input, "go\n");
    input.reset();
    readers.clear();  // joins: every party has its exit, or was evicted
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    st.counters["parties_with_exit"] = static_cast<double>(finished.load());
    st.counters["viewers_evicted"] = static_cast<double>(evicted.load());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

BENCHMARK(BM_CatToDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HostedCat)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    const std::string base = std::string(kPlainCase) + "/iterations:10/manual_time";
    r.print_ratio("hosted cat to its controller and 1 viewer: %.1fx the time of cat to /dev/null\n",
                  std::string(kHostedCase) + "/1/iterations:5/manual_time", base);
    r.print_ratio("hosted cat to its controller and 8 viewers: %.1fx the time of cat to /dev/null\n",
                  std::string(kHostedCase) + "/8/iterations:5/manual_time", base);
  });
}

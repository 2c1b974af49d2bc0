// Output throughput of a hosted session against plain `cat`, a bare
// pseudo-terminal and tmux in the same run. The session host's part of every
// byte a hosted child prints (the console's reader, sequence numbers and
// ring, the screen model, one base64 frame per chunk, a bounded queue and
// writer thread per party) is measured on a hosted `cat` of one large file
// with one viewer and with eight viewers beside its controller (the
// connection that asked for it), each party drained by a client thread of
// its own. Each hosted case is timed from the moment the child is told to go
// until every party holds the session's "exit", and reports the broker's CPU
// time per iteration in "broker_cpu_ms" (this process's CPU time less that of
// the client threads) and the frames its controller read in
// "controller_frames".
//
// The baselines: `cat` of the same file to /dev/null; `cat` writing to a
// bare pseudo-terminal whose master a minimal reader drains until the end
// (the floor of any terminal host); and tmux running the same `cat` in a
// detached 80x24 pane of a private server, timed from `new-session` until a
// `wait-for` channel the pane signals after the cat says it is done. Without
// tmux on the PATH its case is skipped with one line. The ratios are printed
// at the end.
//
// A viewer whose client falls a whole queue behind the child is evicted by
// the session host: it is told "viewer_evicted" and never gets an "exit".
// Its drain ends there, and the iteration reports it in "viewers_evicted",
// since it then timed less than the whole of the work.
//
// The broker here is built in-process on a home and runtime directory of
// its own, with connections that bypass the dispatcher.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
constexpr const char* kBarePtyCase = "BM_CatToBarePty";
constexpr const char* kTmuxCase = "BM_TmuxCat";
constexpr const char* kHostedCase = "BM_HostedCat";
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;

// CPU time (user and system) of `who` so far.
std::chrono::microseconds cpu_time(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto us = [](const timeval& tv) { return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

double ms_of(std::chrono::microseconds t) { return std::chrono::duration<double, std::milli>(t).count(); }

// The executable `name` on the PATH, if any.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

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
// the end, counting them in `frames`; only the frame's kind is looked at, so
// the client costs as little as it can.
Drained drain_until_exit(kiv::localsock::Stream& s, std::size_t& frames) {
  std::vector<std::byte> body;
  while (true) {
    std::uint32_t be = 0;
    auto got = s.read_full(std::as_writable_bytes(std::span(&be, 1)));
    if (!got || *got != sizeof be) return Drained::Broken;
    body.resize(ntohl(be));
    got = s.read_full(body);
    if (!got || *got != body.size()) return Drained::Broken;
    ++frames;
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

// `cat` of the file onto a bare pseudo-terminal of 80x24, its master drained
// by a minimal reader until the child's side closes.
void BM_CatToBarePty(benchmark::State& st) {
  World& w = world();
  if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
  std::chrono::microseconds reader_cpu{0};
  for (auto _ : st) {
    const auto start = Clock::now();
    const auto cpu_start = cpu_time(RUSAGE_THREAD);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return st.SkipWithError("no pty");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return st.SkipWithError("no pty name");
    const winsize size{kRows, kCols, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return st.SkipWithError("no pty slave");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = "/bin/cat", file = w.file.string();
    char* argv[] = {path.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(slave);
    if (spawned != 0) {
      ::close(master);
      return st.SkipWithError("spawn failed");
    }
    std::vector<char> buf(64 * 1024);
    std::size_t total = 0;
    while (true) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO once the child's side is closed
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader_cpu += cpu_time(RUSAGE_THREAD) - cpu_start;
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    st.counters["bytes_read"] = static_cast<double>(total);
  }
  st.counters["reader_cpu_ms"] = ms_of(reader_cpu) / static_cast<double>(st.iterations());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

// tmux running the same `cat` in a detached 80x24 pane of a private server,
// from `new-session` until the pane signals a `wait-for` channel after the
// cat; `tmux` is its path.
void tmux_cat(benchmark::State& st, const std::string& tmux) {
  World& w = world();
  if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
  const std::string socket = "kiv-host-bench-" + std::to_string(::getpid());
  const std::string pane = "cat '" + w.file.string() + "'; tmux wait-for -S done";
  const kiv::bench::Stdio quiet{.in = "/dev/null", .out = "/dev/null", .err = "/dev/null"};
  for (auto _ : st) {
    const auto start = Clock::now();
    const int started = kiv::bench::spawn_and_wait(tmux.c_str(),
                                                   {tmux, "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x",
                                                    std::to_string(kCols), "-y", std::to_string(kRows), pane},
                                                   quiet);
    if (started != 0) return st.SkipWithError("tmux new-session failed");
    const int waited = kiv::bench::spawn_and_wait(tmux.c_str(), {tmux, "-L", socket, "wait-for", "done"}, quiet);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    (void)kiv::bench::spawn_and_wait(tmux.c_str(), {tmux, "-L", socket, "kill-server"}, quiet);
    if (waited != 0) return st.SkipWithError("tmux wait-for failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

// A hosted `cat` of the file with its controller and `viewers` viewers.
void BM_HostedCat(benchmark::State& st) {
  World& w = world();
  if (!w.error.empty()) return st.SkipWithError(w.error.c_str());
  const auto viewers = static_cast<std::size_t>(st.range(0));
  broker::BrokerState& state = *w.state;
  std::chrono::microseconds broker_cpu{0};
  for (auto _ : st) {
    std::vector<Party> parties;
    auto controller = connect_party(state);
    if (!controller) return st.SkipWithError("no broker connection");
    parties.push_back(std::move(*controller));

    // The child waits for its go, so that every viewer sees all of it.
    kiv::catalogue::SpawnReq req;
    req.program = "sh";
    req.args = {"-c", "read go; exec cat \"$0\"", w.file.string()};
    req.rows = kRows;
    req.cols = kCols;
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
    std::atomic<std::int64_t> client_cpu_us{0};
    std::size_t controller_frames = 0;
    std::vector<std::jthread> readers;
    const auto start = Clock::now();
    const auto cpu_start = cpu_time(RUSAGE_SELF);
    for (auto& p : parties) {
      const bool is_controller = &p == &parties.front();
      readers.emplace_back([&finished, &evicted, &client_cpu_us, &controller_frames, &p, is_controller] {
        std::size_t frames = 0;
        const Drained end = drain_until_exit(p.client, frames);
        if (is_controller) controller_frames = frames;
        finished += end == Drained::Exit ? 1 : 0;
        evicted += end == Drained::Evicted ? 1 : 0;
        client_cpu_us += cpu_time(RUSAGE_THREAD).count();
      });
    }
    broker::host::enqueue_input(*input, "go\n");
    input.reset();
    readers.clear();  // joins: every party has its exit, or was evicted
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    broker_cpu += cpu_time(RUSAGE_SELF) - cpu_start - std::chrono::microseconds(client_cpu_us.load());
    st.counters["parties_with_exit"] = static_cast<double>(finished.load());
    st.counters["viewers_evicted"] = static_cast<double>(evicted.load());
    st.counters["controller_frames"] = static_cast<double>(controller_frames);
  }
  st.counters["broker_cpu_ms"] = ms_of(broker_cpu) / static_cast<double>(st.iterations());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

BENCHMARK(BM_CatToDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatToBarePty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HostedCat)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (auto tmux = find_on_path("tmux")) {
    benchmark::RegisterBenchmark(kTmuxCase, [path = *tmux](benchmark::State& st) { tmux_cat(st, path); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
  } else {
    std::printf("tmux not found on the PATH: its case is skipped\n");
  }
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    const std::string base = std::string(kPlainCase) + "/iterations:10/manual_time";
    const std::string bare = std::string(kBarePtyCase) + "/iterations:10/manual_time";
    const std::string tmux = std::string(kTmuxCase) + "/iterations:10/manual_time";
    const std::string hosted1 = std::string(kHostedCase) + "/1/iterations:5/manual_time";
    const std::string hosted8 = std::string(kHostedCase) + "/8/iterations:5/manual_time";
    r.print_ratio("hosted cat to its controller and 1 viewer: %.1fx the time of cat to /dev/null\n", hosted1, base);
    r.print_ratio("hosted cat to its controller and 8 viewers: %.1fx the time of cat to /dev/null\n", hosted8, base);
    r.print_ratio("hosted cat to its controller and 8 viewers: %.2fx the time of cat on a bare pty\n", hosted8, bare);
    r.print_ratio("hosted cat to its controller and 8 viewers: %.2fx the time of tmux running the cat\n", hosted8,
                  tmux);
    r.print_ratio("tmux running the cat: %.2fx the time of cat on a bare pty\n", tmux, bare);
  });
}

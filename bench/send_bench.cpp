// `kiv send --active-only` to a ready listener (a whole command: start-up,
// session resolution, admission, the hand-over) against a plain loopback TCP
// connect-and-write of the same frame, measured in the same run; prints the
// ratio. The in-process hand-over (`listener::send_to_ready_agent`) is
// measured too, to show what the command adds beyond start-up. And the plain
// `kiv send` (default window: into the ready target's spool) against a C++
// program that only reads its standard input and writes one line, the least
// any command taking a message body costs.
#include <benchmark/benchmark.h>

#include "ratio.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "msg/listener.hpp"
#include "msg/loopsock.hpp"
#include "msg/wire.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "store/node/perch.hpp"
#include "store/delivery/registry.hpp"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBody = "benchmark message body";
constexpr auto kReadyWait = 10s;

// A temporary home with `kiv ready a` running in it (output to /dev/null).
class ReadyHome {
 public:
  ReadyHome() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-send-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("KIV_HOME", dir_.c_str(), 1);
    for (auto var : {"DAZ_SESSION_ID", "KIV_AGENT_ID", "KIV_ENDPOINT_ID"}) ::unsetenv(var);
    body_file_ = dir_ / "body";
    std::FILE* f = std::fopen(body_file_.c_str(), "w");
    std::fwrite(kBody.data(), 1, kBody.size(), f);
    std::fclose(f);
    auto child = kiv::process::start({.program = KIV_BIN, .args = {"ready", "a"}});
    if (child) ready_.emplace(std::move(*child));
    auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    while (!kiv::registry::agent_address("a", kiv::perch::perch_root_dir()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polling the registry for the listener's row
    }
  }
  ~ReadyHome() {
    if (ready_) {
      (void)ready_->signal(SIGKILL);
      (void)ready_->wait_for(10s);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& body_file() const { return body_file_; }
  std::optional<std::string> address() const { return kiv::registry::agent_address("a", kiv::perch::perch_root_dir()); }

 private:
  fs::path dir_, body_file_;
  std::optional<kiv::process::Child> ready_;
};

ReadyHome& home() {
  static ReadyHome h;
  return h;
}

bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Runs `kiv send a --from b` with `extra` arguments and the body on standard input.
bool run_send(const fs::path& body, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"kiv", "send", "a", "--from", "b"};
  args.insert(args.end(), extra.begin(), extra.end());
  return exited_zero(kiv::bench::spawn_and_wait(KIV_BIN, std::move(args), {.in = body.string(), .err = "/dev/null"}));
}

void BM_LoopbackWrite(benchmark::State& state) {
  auto listener = kiv::loopsock::bind_loopback();
  std::string address = *listener->local_address();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (!listener->wait_pending(10ms)) continue;
      if (auto conn = listener->accept()) {
        conn->set_deadline(kiv::loopsock::Clock::now() + 1s);
        (void)kiv::wire::read_msg_frame(*conn);
      }
    }
  });
  auto frame = *kiv::wire::encode_msg_frame("b", kBody);
  for (auto _ : state) {
    auto conn = kiv::loopsock::connect(address, 2s);
    if (!conn || !conn->write_all(std::as_bytes(std::span(frame.data(), frame.size())))) {
      state.SkipWithError("loopback write failed");
      break;
    }
  }
  stop = true;
  reader.join();
}
BENCHMARK(BM_LoopbackWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SendToReadyAgent(benchmark::State& state) {
  if (!home().address()) state.SkipWithError("kiv ready did not come up");
  auto root = kiv::perch::perch_root_dir();
  for (auto _ : state) {
    if (!kiv::listener::send_to_ready_agent("a", "b", kBody, root)) {
      state.SkipWithError("not handed over");
      break;
    }
  }
}
BENCHMARK(BM_SendToReadyAgent)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KivSend(benchmark::State& state) {
  if (!home().address()) state.SkipWithError("kiv ready did not come up");
  for (auto _ : state) {
    if (!run_send(home().body_file(), {"--active-only"})) {
      state.SkipWithError("kiv send failed");
      break;
    }
  }
}
BENCHMARK(BM_KivSend)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HelloStdin(benchmark::State& state) {
  for (auto _ : state) {
    if (!exited_zero(kiv::bench::spawn_and_wait(HELLO_STDIN_BIN, {"hello_stdin"},
                                                {.in = home().body_file().string(), .out = "/dev/null"}))) {
      state.SkipWithError("hello_stdin failed");
      break;
    }
  }
}
BENCHMARK(BM_HelloStdin)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The plain send: the default window spools for the ready target.
void BM_KivSendDefault(benchmark::State& state) {
  if (!home().address()) state.SkipWithError("kiv ready did not come up");
  for (auto _ : state) {
    if (!run_send(home().body_file())) {
      state.SkipWithError("kiv send failed");
      break;
    }
  }
}
BENCHMARK(BM_KivSendDefault)->UseRealTime()->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    r.print_ratio("kiv send / loopback TCP write ratio: %.1f\n", "BM_KivSend/real_time", "BM_LoopbackWrite/real_time");
    r.print_ratio("send_to_ready_agent / loopback TCP write ratio: %.1f\n", "BM_SendToReadyAgent/real_time",
                  "BM_LoopbackWrite/real_time");
    r.print_ratio("kiv send / C++ stdin hello ratio: %.2f\n", "BM_KivSendDefault/real_time",
                  "BM_HelloStdin/real_time");
  });
}

#include "daemon/brainproc/ready.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "daemon/daemon.hpp"
#include "platform/fileio.hpp"
#include "platform/process.hpp"
#include "store/mechanics/atomic.hpp"

namespace kiv::brainproc {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_hash_once;
std::optional<std::string> g_hash;  // written once under g_hash_once
std::atomic<std::uint64_t> g_hash_runs{0};

std::optional<std::string> hash_own_executable() {
  auto exe = process::current_exe();
  if (!exe) return std::nullopt;
  // Read in chunks: the executable can be hundreds of megabytes.
  std::ifstream in(*exe, std::ios::binary);
  if (!in) return std::nullopt;
  crypto::Sha256 hasher;
  std::vector<char> chunk(1 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    hasher.update(crypto::bytes_of(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount()))));
  }
  if (in.bad()) return std::nullopt;
  const auto digest = hasher.finish();
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The hash, and whether this call was the one that computed it.
std::pair<std::optional<std::string>, bool> exe_hash_noting() {
  bool computed = false;
  std::call_once(g_hash_once, [&] {
    g_hash = hash_own_executable();
    g_hash_runs.fetch_add(1);
    computed = true;
  });
  return {g_hash, computed};
}

}  // namespace

StartReason parse_start_reason(std::string_view text) {
  if (text == "update") return StartReason::Update;
  if (text == "crash") return StartReason::Crash;
  return StartReason::Cold;
}

std::string_view start_reason_name(StartReason reason) {
  switch (reason) {
    case StartReason::Crash:
      return "crash";
    case StartReason::Update:
      return "update";
    case StartReason::Cold:
      break;
  }
  return "cold";
}

std::string ready_text(const BrainReady& ready) { return rec::write_compact(ready); }

std::optional<std::string> running_exe_hash() { return exe_hash_noting().first; }

std::uint64_t exe_hash_computations() { return g_hash_runs.load(); }

ReadyWritten write_brain_ready(std::uint64_t generation) {
  const auto began = Clock::now();
  auto [hash, computed] = exe_hash_noting();
  ReadyWritten written{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began), computed};
  const BrainReady ready{static_cast<std::uint32_t>(::getpid()), generation, std::move(hash)};
  (void)atomic::write_atomic(daemon::brain_ready_path(), ready_text(ready));
  return written;
}

ReadyView read_ready(const std::filesystem::path& path) {
  ReadyView view;
  auto text = fileio::read_file(path);
  if (!text) return view;
  auto doc = json::parse(*text);
  if (!doc) return view;
  if (const json::Value* g = doc->find("generation"); g != nullptr && g->is<std::uint64_t>()) {
    view.generation = *g->get<std::uint64_t>();
  }
  if (const json::Value* h = doc->find("exe_hash"); h != nullptr && h->is<std::string>()) {
    view.exe_hash = *h->get<std::string>();
  }
  return view;
}

}  // namespace kiv::brainproc

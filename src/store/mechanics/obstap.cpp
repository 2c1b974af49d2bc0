#include "store/mechanics/obstap.hpp"

#include <chrono>
#include <cstdlib>

#include "base/encoding.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "store/node/perch.hpp"

namespace kiv::obstap {

namespace fs = std::filesystem;

namespace {

void append_line(const fs::path& dir, std::string_view name, const std::string& line) {
  if (!perch::is_single_component(name)) return;
  if (!homedir::create_dirs(dir)) return;
  fs::path file = dir / name;
  if (over_cap(file)) return;
  (void)fileio::append_file(file, line);
}

}  // namespace

std::optional<fs::path> obs_dir() {
  auto home = homedir::home_from(homedir::process_env, homedir::elevated_invoker());
  if (!home) return std::nullopt;
  return *home / "logs" / "obs";
}

bool over_cap(const fs::path& path) { return fileio::file_size(path).value_or(0) > kCapBytes; }

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

bool byte_tap_on() {
  static const bool on = std::getenv("KIV_OBS_BYTE_TAP") != nullptr;
  return on;
}

void tap_bytes_in(const fs::path& dir, std::uint64_t tap_id, std::string_view kind, std::string_view bytes) {
  std::string name = "tap-" + std::to_string(tap_id) + "-" + std::string(kind) + ".log";
  std::string line = "t=" + std::to_string(now_ms()) + " n=" + std::to_string(bytes.size()) + " ";
  line += enc::hex_encode(bytes);
  line += '\n';
  append_line(dir, name, line);
}

void tap_text_in(const fs::path& dir, std::string_view file_name, std::string_view text) {
  append_line(dir, file_name, "t=" + std::to_string(now_ms()) + " " + std::string(text) + "\n");
}

void tap_bytes(std::uint64_t tap_id, std::string_view kind, std::string_view bytes) {
  if (!byte_tap_on()) return;
  if (auto dir = obs_dir()) tap_bytes_in(*dir, tap_id, kind, bytes);
}

void tap_text(std::string_view file_name, std::string_view text) {
  if (auto dir = obs_dir()) tap_text_in(*dir, file_name, text);
}

}  // namespace kiv::obstap

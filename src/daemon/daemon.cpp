#include "daemon/daemon.hpp"

#include "base/json.hpp"
#include "base/siphash.hpp"
#include "platform/fileio.hpp"
#include "store/node/perch.hpp"

namespace kiv::daemon {

namespace fs = std::filesystem;

std::string socket_id_of(const fs::path& home) {
  // Hashes the path the way its components see it, so separators and "."
  // components do not change the id. There are no prefixes on POSIX paths.
  const std::string& bytes = home.native();
  siphash::Hasher13 h;
  std::uint64_t hashed = 0;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (end > start) {
      h.write(std::string_view(bytes).substr(start, end - start));
      hashed += end - start;
    }
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    take(i);
    start = i + 1;
    std::string_view tail = std::string_view(bytes).substr(start);
    if (tail == "." || tail.starts_with("./")) start += 1;
  }
  if (start < bytes.size()) take(bytes.size());
  std::string len(8, '\0');
  for (int b = 0; b < 8; ++b) len[b] = static_cast<char>(hashed >> (8 * b));
  h.write(len);
  return siphash::hex16(h.finish());
}

std::string daemon_socket_id() { return socket_id_of(perch::home_dir()); }

std::string socket_name_of(std::string_view service, const fs::path& home) {
  return "kiv-daemon-" + std::string(service) + "-" + socket_id_of(home) + ".sock";
}

std::string seed_socket_name() { return socket_name_of("seed", perch::home_dir()); }
std::string drive_socket_name() { return socket_name_of("drive", perch::home_dir()); }
std::string broker_socket_name() { return socket_name_of("broker", perch::home_dir()); }
std::string digest_socket_name() { return socket_name_of("digest", perch::home_dir()); }
std::string tunnel_socket_name() { return socket_name_of("tunnel", perch::home_dir()); }
std::string service_socket_name() { return socket_name_of("service", perch::home_dir()); }

fs::path daemon_pid_path() { return perch::home_dir() / "daemon.pid"; }
fs::path brain_ready_path() { return perch::home_dir() / "brain.ready"; }
fs::path pump_heartbeat_path() { return perch::identity_dir() / "pump-heartbeat.json"; }
fs::path pump_health_path() { return pump_heartbeat_path().replace_filename("pump-health.json"); }

std::optional<std::uint64_t> read_pump_heartbeat_at(const fs::path& path) {
  auto text = fileio::read_file(path);
  if (!text) return std::nullopt;
  auto v = json::parse(fileio::trim(*text));
  if (!v) return std::nullopt;
  if (const auto* n = v->get<std::uint64_t>()) return *n;
  return std::nullopt;
}

std::optional<std::uint64_t> read_pump_heartbeat() { return read_pump_heartbeat_at(pump_heartbeat_path()); }

}  // namespace kiv::daemon

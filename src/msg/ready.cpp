#include "msg/ready.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::ready {

namespace fs = std::filesystem;

namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The record of a perch whose ready marker exists; none without the marker.
std::optional<info::InfoRead> read_if_ready(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(perch::ready_marker_in(dir), ec)) return std::nullopt;
  return info::read_info_value(dir);
}

}  // namespace

std::string ready_session_id() {
  if (const char* v = std::getenv("DAZ_SESSION_ID"); v && *v && utf8::is_valid(v)) return v;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "sess-" + std::to_string(::getpid()) + "-" + std::to_string(ns.count() > 0 ? ns.count() : 0);
}

std::optional<listener::Received> recv(listener::ReadyAgent& agent) { return listener::recv_once(agent.listener); }

std::expected<std::vector<spool::MessageRow>, spool::Error> hold_spool(const fs::path& perch_dir) {
  return spool::hold_ready_rows(perch_dir,
                                spool::SpoolClaim::make(spool::SpoolLeg::RelayBacklog, std::nullopt, own_pid()));
}

std::vector<spool::MessageRow> drain_spool(listener::ReadyAgent& agent) {
  auto taken = hold_spool(agent.perch);
  return taken ? std::move(*taken) : std::vector<spool::MessageRow>{};
}

void confirm(const listener::ReadyAgent& agent, std::span<const spool::MessageRow> written) {
  std::vector<std::int64_t> ids;
  ids.reserve(written.size());
  for (const auto& m : written) ids.push_back(m.id);
  (void)spool::confirm_held(agent.perch, own_pid(), ids);
}

void close(listener::ReadyAgent& agent) {
  std::error_code ec;
  fs::remove(perch::ready_marker_in(agent.perch), ec);
  listener::unregister(agent.listener);
  agent.closed = true;
}

bool is_ready_and_online(std::string_view id) {
  auto dir = perch::perch_dir(id);
  if (!dir) return false;
  auto read = read_if_ready(*dir);
  return read && info::is_online(*read);
}

listener::Target read_target(std::string_view id) {
  listener::Target t{.id = std::string(id)};
  auto dir = perch::perch_dir(id);
  if (!dir) return t;
  t.perch = std::move(*dir);
  if (auto read = read_if_ready(*t.perch)) {
    t.ready_and_online = info::is_online(*read);
    t.record = info::record_of(*read);
  }
  return t;
}

}  // namespace kiv::ready

#include "daemon/brainproc/main.hpp"

#include <unistd.h>

#include <thread>
#include <vector>

#include "daemon/conn.hpp"
#include "daemon/daemon.hpp"
#include "daemon/lifecycle/run.hpp"
#include "daemon/stderrlog.hpp"
#include "proto/emit.hpp"

namespace kiv::brainproc {

namespace {

using Clock = std::chrono::steady_clock;

std::string ms_since(Clock::time_point began) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

// One line for a loop whose subsystem this build does not have yet.
void loop_unavailable(std::string_view loop, std::string_view consequence) {
  emit::emit_line("BRAIN_LOOP_UNAVAILABLE: " + std::string(loop) + " (not in this build yet) — " +
                  std::string(consequence));
}

// Step 4: the image announcement; neither failure stops the brain.
void announce_image(brain::Brain& client, std::uint64_t generation) {
  const auto began = Clock::now();
  auto accepted = client.coordinator_image_announce(generation);
  if (!accepted) {
    emit::emit_line("BRAIN_IMAGE_ANNOUNCE_NONFATAL: " + accepted.error().text() + " — continuing");
  } else if (!*accepted) {
    emit::emit_line("BRAIN_IMAGE_UNRECORDED: broker did not record this brain's image for generation " +
                    std::to_string(generation) +
                    " — `daemon status` will report the coordinator image as not reported");
  }
  emit::emit_line("BRAIN_PHASE:announce done in " + ms_since(began) + "ms");
}

// Step 5: the hosted sessions' resume points.
void adopt_sessions(brain::Brain& client) {
  const auto began = Clock::now();
  auto adopted = client.adopt_sessions();
  if (!adopted) {
    emit::emit_line("BRAIN_RESUME_NONFATAL: " + adopted.error().text() + " — no sessions resumed, continuing");
  } else if (!adopted->empty()) {
    emit::emit_line("BRAIN_RESUMED: re-established " + std::to_string(adopted->size()) +
                    " session cursor(s): " + id_list(*adopted));
  }
  emit::emit_line("BRAIN_PHASE:resume done in " + ms_since(began) + "ms");
}

// Step 6.
void write_ready_timed(std::uint64_t generation) {
  const auto began = Clock::now();
  const ReadyWritten written = write_brain_ready(generation);
  emit::emit_line("BRAIN_PHASE:ready written in " + ms_since(began) + "ms (exe-hash " +
                  std::to_string(written.hash_time.count()) + "ms, computed=" + (written.computed ? "true" : "false") +
                  ") path " + daemon::brain_ready_path().string());
}

// Step 7: the brain's own loops.
void start_loops() {
  loop_unavailable("the shell wake loop", "remote shell wakes are not served by this brain");
  loop_unavailable("the activity tracker", "endpoint activity is not tracked by this brain");
  loop_unavailable("the live-agent host", "live agents are not hosted by this brain");
  loop_unavailable("the project index writer", "the project index is not rewritten by this brain");
}

// Step 9, once per process, on the first pass that reports a network.
void start_net_consumers(std::string_view node_id_hex) {
  emit::emit_line("BRAIN_NET_CONSUMERS_UNAVAILABLE: net enabled (node " + std::string(node_id_hex) +
                  ") — the inbound dispatcher and the peer pump are not in this build yet; this brain runs without "
                  "peer network consumers");
}

}  // namespace

BrainOptions brain_options() { return BrainOptions{.socket_name = daemon::broker_socket_name()}; }

std::expected<brain::Brain, brain::Error> connect_broker(std::string_view socket_name, unsigned attempts,
                                                         std::chrono::milliseconds pause) {
  brain::Error last{brain::Error::Kind::Io, "brain could not connect to broker"};
  for (unsigned i = 0; i < attempts; ++i) {
    auto client = brain::brain_connect(socket_name);
    if (client) return client;
    last = std::move(client.error());
    std::this_thread::sleep_for(pause);
  }
  return std::unexpected(std::move(last));
}

brain::Error brain_main(std::uint64_t generation, StartReason reason, const BrainOptions& options) {
  // 1
  if (options.persist_stderr) (void)stderrlog::persist_stderr("brain", generation);
  // 2, 3
  auto client = connect_broker(options.socket_name, options.connect_attempts, options.connect_pause);
  if (!client) return std::move(client.error());
  emit::emit_line("BRAIN_UP: connected to broker " + options.socket_name + " (pid " + std::to_string(::getpid()) +
                  ", generation " + std::to_string(generation) + ", start-reason " +
                  std::string(start_reason_name(reason)) + ")");
  // 4 to 7
  announce_image(*client, generation);
  adopt_sessions(*client);
  write_ready_timed(generation);
  start_loops();
  // 8
  bool consumers_started = false;
  while (true) {
    std::this_thread::sleep_for(options.watch_interval);
    auto status = client->net_status();
    if (!status) {
      // 10
      emit::emit_line("BRAIN_BROKER_LOST: " + status.error().text() + " — exiting for supervised respawn");
      return std::move(status.error());
    }
    if (status->enabled && !consumers_started) {
      start_net_consumers(status->node_id_hex.value_or(""));
      consumers_started = true;
    }
    (void)client->sessions();
    (void)write_brain_ready(generation);
  }
}

brain::Error run_brain(std::uint64_t generation, std::string_view start_reason) {
  daemon::scrub_inherited_session_env();
  conn::init_clock();
  return brain_main(generation, parse_start_reason(start_reason), brain_options());
}

}  // namespace kiv::brainproc

// Test fixture for hosted sessions on a real broker: the broker fixture's
// state and dispatcher, an endpoint record in the home, clients that ask for
// sessions of real programs under real pseudo-consoles and read what the
// broker sends them, and a tear-down that ends every session it finds and
// waits until each exit waiter is done with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "broker_fixture.hpp"
#include "daemon/broker/session.hpp"
#include "daemon/codec.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "frame_reader.hpp"
#include "platform/pty.hpp"
#include "proto/emit.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"

namespace kiv::test {

using namespace std::chrono_literals;

inline constexpr const char* kSpawnEndpoint = "spawnee";

// A client of the broker socket, served by the dispatcher.
struct Client {
  localsock::Stream stream;

  void send(std::string_view kind, frame::Json payload) {
    EXPECT_TRUE(codec::write_frame(stream, frame::Envelope::make(std::string(kind), std::move(payload))));
  }
  // The next frame (within the stream's read timeout); an empty kind when none came.
  frame::Envelope next() { return next_frame(stream); }
  // Frames up to and including the first of `kind`.
  std::vector<frame::Envelope> until(std::string_view kind) { return frames_until(stream, kind); }
  // The first frame of `kind`, skipping others.
  frame::Envelope first(std::string_view kind) { return until(kind).back(); }
};

// A "spawn" payload for `argv` on a 24 x 80 console.
inline frame::Json spawn_payload(const std::vector<std::string>& argv, std::string_view endpoint = kSpawnEndpoint,
                                 std::string_view adapter = "") {
  frame::Json p{{"program", argv.at(0)},
                {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
                {"rows", 24},
                {"cols", 80},
                {"endpoint", std::string(endpoint)}};
  if (!adapter.empty()) p["adapter"] = std::string(adapter);
  return p;
}

inline catalogue::Spawned spawned_of(const frame::Envelope& env) {
  EXPECT_EQ(env.kind, "spawned") << env.payload.dump();
  return catalogue::read<catalogue::Spawned>(env.payload).value_or(catalogue::Spawned{});
}

inline std::string error_text(const frame::Envelope& env) {
  EXPECT_EQ(env.kind, "error") << env.payload.dump();
  return env.payload.value("message", "");
}

// The "exit" frame's code; none for null.
inline std::optional<std::int32_t> exit_code(const frame::Envelope& env) {
  EXPECT_EQ(env.kind, "exit") << env.payload.dump();
  return catalogue::read<catalogue::ExitEvent>(env.payload).value_or(catalogue::ExitEvent{}).code;
}

// The "output" frames among `frames`: their sequence numbers and their
// bytes joined.
struct Printed {
  std::vector<std::uint64_t> seqs;
  std::string text;
};
inline Printed printed(const std::vector<frame::Envelope>& frames) {
  Printed p;
  for (const auto& f : frames) {
    if (f.kind != "output") continue;
    auto ev = catalogue::read<catalogue::OutputEvent>(f.payload);
    if (!ev) continue;
    p.seqs.push_back(ev->seq);
    if (auto data = enc::b64_decode(ev->data_b64)) p.text += enc::as_text(*data);
  }
  return p;
}

// Whether `seqs` run up one by one.
inline bool consecutive(const std::vector<std::uint64_t>& seqs) {
  return std::adjacent_find(seqs.begin(), seqs.end(), [](auto a, auto b) { return b != a + 1; }) == seqs.end();
}

// Captured notice lines that start with `prefix`.
inline std::vector<std::string> lines_with(const emit::Capture& capture, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines())
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

class SpawnTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    auto dir = perch::perch_dir(kSpawnEndpoint).value();
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(info::update_info_locked(dir, info::new_info_json(kSpawnEndpoint, "t", 1, "s", "agent")).has_value());
  }

  void TearDown() override { end_every_session(); }

  Client client() { return Client{raw_client()}; }

  // Asks `c` for a session of `argv` and returns the "spawned" answer
  // (frames before it, such as early output, are skipped).
  catalogue::Spawned spawn(Client& c, const std::vector<std::string>& argv, std::string_view endpoint = kSpawnEndpoint,
                     std::string_view kind = "spawn") {
    c.send(kind, spawn_payload(argv, endpoint));
    return spawned_of(c.first("spawned"));
  }

  // `spawn` while the test seam `seam` is set: the spawn reads it.
  catalogue::Spawned spawn_with(const char* seam, Client& c, const std::vector<std::string>& argv) {
    ScopedEnv set(seam, "");
    return spawn(c, argv);
  }

  std::size_t rows() {
    std::lock_guard lock(state_->sessions->mu);
    return state_->sessions->rows.size();
  }
  bool has_row(std::uint64_t id) {
    std::lock_guard lock(state_->sessions->mu);
    return state_->sessions->rows.contains(id);
  }
  std::shared_ptr<broker::host::SessionOutput> output_of(std::uint64_t id) {
    std::lock_guard lock(state_->sessions->mu);
    auto it = state_->sessions->rows.find(id);
    return it == state_->sessions->rows.end() ? nullptr : it->second.output;
  }
  bool no_claims() {
    std::lock_guard lock(state_->spawn_claims.mu);
    return state_->spawn_claims.by_endpoint.empty();
  }
  std::uint64_t stamp_gen() { return state_->resume_records->get(kSpawnEndpoint)->stamp_gen.load(); }
  info::InfoJson record() { return info::read_info_json(perch::perch_dir(kSpawnEndpoint).value()).value(); }

  // Kills every hosted child and waits until its exit waiter has taken the
  // row out and let the session go; rows that no waiter will take (the
  // suppressed-waiter seam) are taken out here.
  void end_every_session() {
    std::vector<std::weak_ptr<broker::host::SessionOutput>> outputs;
    {
      std::lock_guard lock(state_->sessions->mu);
      for (auto& [id, row] : state_->sessions->rows) {
        outputs.push_back(row.output);
        pty::kill_child(*row.pty);
      }
    }
    if (!wait_until([&] { return rows() == 0; }, 5s)) {
      std::map<std::uint64_t, broker::HostedSession> left;
      {
        std::lock_guard lock(state_->sessions->mu);
        left.swap(state_->sessions->rows);
      }
    }
    EXPECT_TRUE(wait_until([&] {
      return std::ranges::all_of(outputs, [](const auto& w) { return w.expired(); });
    })) << "an exit waiter still holds its session";
  }
};

}  // namespace kiv::test

// Test fixture for the session host: a temporary home with an endpoint
// record, broker connections over real local-socket pairs whose client ends
// the test reads, a fake pseudo-console, and a session table of one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "daemon/broker/host/detach.hpp"
#include "daemon/broker/host/input.hpp"
#include "daemon/broker/host/output.hpp"
#include "daemon/broker/host/session.hpp"
#include "daemon/codec.hpp"
#include "daemon/conn.hpp"
#include "daemon/catalogue/catalogue.hpp"
#include "daemon/wire.hpp"
#include "frame_reader.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"

namespace kiv::test {

using namespace std::chrono_literals;
namespace host = broker::host;

inline constexpr const char* kEndpoint = "alpha";
inline constexpr std::uint64_t kSession = 7;

// One attached client: the broker's connection and the client's end.
struct Party {
  localsock::Stream client;
  std::shared_ptr<conn::BrokerConn> conn;

  // The next frame the broker wrote to this client (10 s at most).
  frame::Envelope next() {
    client.set_read_timeout(10s);
    return next_frame(client);
  }
  // The next `n` frames.
  std::vector<frame::Envelope> take(std::size_t n) {
    std::vector<frame::Envelope> seen;
    while (seen.size() < n) seen.push_back(next());
    return seen;
  }
  // Frames up to and including the first of `kind`.
  std::vector<frame::Envelope> until(std::string_view kind) {
    client.set_read_timeout(10s);
    return frames_until(client, kind);
  }
};

// `frames` without those of `kind`, in order.
inline std::vector<frame::Envelope> without(std::vector<frame::Envelope> frames, std::string_view kind) {
  std::erase_if(frames, [&](const frame::Envelope& e) { return e.kind == kind; });
  return frames;
}

// An "output" frame's fields with its bytes decoded.
struct Output {
  std::uint64_t seq = 0;
  std::string bytes;
  bool sync = false;
};
inline Output output_of(const frame::Envelope& env) {
  EXPECT_EQ(env.kind, "output");
  auto ev = catalogue::read<catalogue::OutputEvent>(env.payload);
  if (!ev) return {};
  auto data = enc::b64_decode(ev->data_b64);
  return {ev->seq, data ? std::string(enc::as_text(*data)) : std::string(), ev->sync};
}
inline Output output_of(const codec::EncodedFrame& frame) { return output_of(decoded(frame)); }

// A pseudo-console that records what it is given and can echo input back
// through the output path.
class FakePty : public host::PtySink {
 public:
  std::expected<void, host::HostError> write(std::string_view bytes) override {
    std::shared_ptr<host::SessionOutput> echo;
    {
      std::lock_guard lk(mu_);
      written_ += bytes;
      echo = echo_.lock();
    }
    if (echo) host::on_pty_output(*echo, bytes);
    return {};
  }
  std::expected<void, host::HostError> resize(std::uint16_t rows, std::uint16_t cols) override {
    std::lock_guard lk(mu_);
    if (refuse_) return std::unexpected(host::HostError{*refuse_});
    sizes_.emplace_back(rows, cols);
    return {};
  }
  void echo_into(const std::shared_ptr<host::SessionOutput>& output) {
    std::lock_guard lk(mu_);
    echo_ = output;
  }
  void refuse_resize(std::string text) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(text);
  }
  std::string written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes() const {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  mutable std::mutex mu_;
  std::string written_;                                       // guarded by mu_
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes_;  // guarded by mu_
  std::optional<std::string> refuse_;                         // guarded by mu_
  std::weak_ptr<host::SessionOutput> echo_;                 // guarded by mu_
};

class HostTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    home_.emplace();
    auto dir = perch::perch_dir(kEndpoint).value();
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(info::update_info_locked(dir, info::new_info_json(kEndpoint, "t", 1, "s", "agent")).has_value());
  }
  void TearDown() override {
    // Parties leave with the session; their writers end before the home goes.
    if (output_) track_all();
    session_.reset();
    output_.reset();
    for (const auto& w : writers_) EXPECT_TRUE(wait_until([&] { return w.done(); }));
    home_.reset();
    WireTest::TearDown();
  }

  // A connection of the broker whose writes are bounded by `bound`.
  Party party(std::chrono::milliseconds bound = 10s) {
    auto [client, server] = pair();
    return Party{std::move(client), conn::open_conn(std::move(server), bound)};
  }

  // The session under test (id kSession, endpoint kEndpoint, 24 x 80).
  host::SessionOutput& output(std::optional<std::string> endpoint = std::string(kEndpoint)) {
    if (!output_) {
      output_ = std::make_shared<host::SessionOutput>(host::OutputState(kSession, std::move(endpoint), 24, 80));
    }
    return *output_;
  }

  // A session table holding the session under test with these parts.
  host::FindSession table(std::shared_ptr<host::SessionInput> input = nullptr,
                            std::shared_ptr<host::PtySink> pty = nullptr,
                            std::shared_ptr<host::TranslatorLink> translator = nullptr) {
    output();
    session_ = host::SessionView{output_, std::move(input), std::move(pty), std::move(translator)};
    return [this](std::uint64_t id) {
      host::FoundSession found;
      found.live_sessions = 1;
      if (id == kSession) found.session = session_;
      return found;
    };
  }

  // Keeps the party's writer to be waited for at the end.
  void track(const host::WriterHandle& w) { writers_.push_back(w); }
  void track_all() {
    auto st = output().lock();
    if (st->controller) track(st->controller->writer);
    for (auto& [vid, v] : st->viewers) track(v.writer);
  }

  info::InfoJson record() { return info::read_info_json(perch::perch_dir(kEndpoint).value()).value(); }

  std::optional<ScopedHome> home_;
  std::shared_ptr<host::SessionOutput> output_;
  std::optional<host::SessionView> session_;
  std::vector<host::WriterHandle> writers_;
};

// A controller in the slot whose queue the test drains itself.
inline host::QueueReceiver<host::ControllerItem> install_controller(host::OutputState& st,
                                                                        std::shared_ptr<conn::BrokerConn> c,
                                                                        std::optional<std::string> by) {
  auto [sink, items] = host::bounded_queue<host::ControllerItem>(host::kControllerQueueCapacity);
  host::Controller ctl;
  ctl.sink = std::move(sink);
  ctl.by = std::move(by);
  ctl.last_enqueued = host::Clock::now();
  ctl.conn = std::move(c);
  ctl.writer.finished->store(true);  // no writer thread
  st.controller = std::move(ctl);
  host::publish_controller(st);
  return std::move(items);
}

// A viewer whose queue of `capacity` the test drains itself, and its evicted flag.
inline std::pair<host::QueueReceiver<codec::EncodedFrame>, std::shared_ptr<std::atomic<bool>>> install_viewer(
    host::OutputState& st, std::shared_ptr<conn::BrokerConn> c, std::size_t capacity) {
  auto [sink, items] = host::bounded_queue<codec::EncodedFrame>(capacity);
  host::ViewerEntry v;
  v.sink = std::move(sink);
  v.conn = std::move(c);
  v.writer.finished->store(true);  // no writer thread
  auto evicted = v.evicted;
  st.viewers.emplace(st.next_viewer_id++, std::move(v));
  return {std::move(items), evicted};
}

// A subscribe payload.
inline frame::Json subscribe(std::uint64_t from_seq, std::string_view intent, std::optional<std::string> by = {},
                             std::uint64_t gen = 0) {
  frame::Json p{{"session_id", kSession}, {"from_seq", from_seq}, {"intent", std::string(intent)}, {"gen", gen}};
  if (by) p["by"] = *by;
  return p;
}

// The role word and the by of a "subscribed" frame.
inline std::pair<std::string, std::string> role_of(const frame::Envelope& env) {
  EXPECT_EQ(env.kind, "subscribed");
  return {env.payload.value("role", ""), env.payload.value("by", "")};
}

}  // namespace kiv::test

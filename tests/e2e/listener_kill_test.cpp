// A ready listener killed again and again while senders keep sending: every
// message reported queued or sent reaches a listener or is still in the
// spool; a message may come twice, never not at all.
//
// The listener's standard output is a pipe of one page that the test reads
// only after each kill, the way a slow reader lets it fill: the listener then
// blocks while printing, holding what it took from the spool or received,
// and is killed right there. Senders run on threads of the test through the
// delivery core behind `kiv send`, and one more through the `kiv send` verb
// itself; each sends a few messages per listener, so every listener has
// work and the spool does not run away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "msg/listener.hpp"
#include "msg/msg_fixture.hpp"
#include "msg/ready.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "proto/emit.hpp"
#include "store/trust/access.hpp"
#include "store/mechanics/db.hpp"
#include "store/delivery/spool.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "a";
constexpr int kThreadSenders = 3;
constexpr int kMessagesPerThread = 60;
constexpr int kPerListener = 5;   // messages a sender thread sends to one listener
constexpr int kVerbMessages = 4;  // sent through `kiv send`, one per listener
// Padding that makes each printed message one line of about 340 bytes, so a
// page of pipe holds a dozen: fewer than the senders send to one listener.
constexpr std::size_t kPadding = 300;
constexpr std::size_t kLongestLine = 400;  // the chunk limit: no line is longer
constexpr auto kStepDeadline = 30s;


std::string body_of(std::string_view tag) { return std::string(tag) + " " + std::string(kPadding, 'x'); }

// The tags of the messages printed whole in `out`.
std::vector<std::string> printed_tags(const std::string& out) {
  static const std::regex kLine(R"(^<EVENT type="msg" from="[^"]+">(m-[^ ]+) x+</EVENT>$)");
  std::vector<std::string> tags;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::smatch m;
    const std::string line = out.substr(start, nl - start);
    if (std::regex_match(line, m, kLine)) tags.push_back(m[1]);
  }
  return tags;
}

// One `kiv ready <target>` run with a one-page pipe for its standard output.
class SlowReadListener {
 public:
  explicit SlowReadListener(int err_fd) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    out_ = fd::Fd(p[0]);
    fd::Fd write_end(p[1]);
    ::fcntl(p[0], F_SETPIPE_SZ, 4096);
    capacity_ = ::fcntl(p[0], F_GETPIPE_SZ);
    process::Command cmd{.program = kiv_bin(), .args = {"ready", std::string(kTarget)}};
    add_quiet_env(cmd);
    cmd.stdout_fd = write_end.get();
    cmd.stderr_fd = err_fd;
    cmd.die_with_creator = true;  // never outlives a test that crashed
    auto child = process::start(cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (child) child_.emplace(std::move(*child));
  }
  ~SlowReadListener() { (void)kill(); }
  SlowReadListener(const SlowReadListener&) = delete;
  SlowReadListener& operator=(const SlowReadListener&) = delete;

  // Whether another line might not fit into the pipe: the listener blocks on
  // its next message, if it has one.
  bool backed_up() const {
    int queued = 0;
    if (::ioctl(out_.get(), FIONREAD, &queued) != 0) return false;
    return queued + static_cast<int>(kLongestLine) > capacity_;
  }

  // Kills it with SIGKILL, reaps it and returns everything it wrote.
  std::string kill() {
    if (!out_) return "";
    if (child_) {
      (void)child_->signal(SIGKILL);
      EXPECT_TRUE(child_->wait_for(10s).value_or(std::nullopt).has_value());
      child_.reset();
    }
    std::string text;
    char buf[4096];
    pollfd p{out_.get(), POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    out_ = fd::Fd();
    return text;
  }

 private:
  fd::Fd out_;
  int capacity_ = 0;
  std::optional<process::Child> child_;
};

std::string tag_of(std::string_view body) { return std::string(body.substr(0, body.find(' '))); }

// The tags of the rows the audit shows as not delivered (still to come).
std::set<std::string> waiting_tags(const std::filesystem::path& perch) {
  std::set<std::int64_t> ids;
  auto audit = spool::audit_rows(perch);
  EXPECT_TRUE(audit);
  for (const auto& row : audit.value_or(std::vector<spool::SpoolAuditRow>{})) {
    if (!row.delivered) ids.insert(row.id);
  }
  std::set<std::string> tags;
  auto conn = db::open(perch / spool::kSpoolFile);
  EXPECT_TRUE(conn);
  auto st = db::Statement::prepare(conn->get(), "SELECT id, body FROM messages");
  EXPECT_TRUE(st);
  for (auto row = st->step(); row && *row; row = st->step()) {
    if (ids.contains(st->column_int64(0))) tags.insert(tag_of(st->column_text(1)));
  }
  return tags;
}

// How one run sends.
struct Road {
  const char* name;
  std::string_view window;
  std::vector<std::string> verb_flags;
};

class ListenerKilled : public ::testing::TestWithParam<Road> {
 protected:
  ListenerKilled() {
    emit::Capture minted;  // the first load of the access store says it made one
    (void)access::load_access_store();
  }

  bool active_only() const { return GetParam().window == spool::kWindowActiveOnly; }

  // Waits until this sender may send once more to the current listener: a
  // few messages per listener, and active-only ones only while it is online
  // (sent while it is down they would only wait in the spool).
  bool wait_turn(int& seen, int& used, int budget) {
    return wait_until(
        [&] {
          if (int c = listeners_.load(); c != seen) {
            seen = c;
            used = 0;
          }
          return used < budget && (!active_only() || ready::is_ready_and_online(kTarget));
        },
        kStepDeadline);
  }

  void record(std::string tag, listener::DeliveryResult result) {
    std::lock_guard lock(mu_);
    sent_[std::move(tag)] = result;
  }

  void thread_sender(int n) {
    const std::string from = "s" + std::to_string(n);
    int seen = 0, used = 0;
    for (int i = 0; i < kMessagesPerThread; ++i, ++used) {
      ASSERT_TRUE(wait_turn(seen, used, kPerListener));
      const std::string tag = "m-" + from + "-" + std::to_string(i);
      auto r = listener::deliver_or_queue(kTarget, from, body_of(tag), home_.root(), GetParam().window, false);
      ASSERT_TRUE(r) << r.error().text();
      record(tag, *r);
      ++sends_done_;
    }
  }

  void verb_sender() {
    int seen = 0, used = 0;
    for (int i = 0; i < kVerbMessages; ++i, ++used) {
      ASSERT_TRUE(wait_turn(seen, used, 1));
      const std::string tag = "m-cli-" + std::to_string(i);
      std::vector<std::string> args{"send", std::string(kTarget), "--from", "cli"};
      args.insert(args.end(), GetParam().verb_flags.begin(), GetParam().verb_flags.end());
      auto r = run_quiet_kiv(args, body_of(tag));
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string t(kTarget);
      if (r.err == "SENT:" + t + "\n") {
        record(tag, listener::DeliveryResult::Sent);
      } else {
        ASSERT_EQ(r.err, (active_only() ? "DEFERRED:" : "QUEUED:") + t + "\n");
        record(tag, listener::DeliveryResult::Queued);
      }
    }
  }

  MsgHome home_;
  TempDir logs_;
  std::atomic<int> listeners_{0};   // listeners started so far
  std::atomic<int> sends_done_{0};  // thread sends that returned
  std::mutex mu_;
  std::map<std::string, listener::DeliveryResult> sent_;  // guarded by mu_
};

TEST_P(ListenerKilled, NoMessageIsLost) {
  ASSERT_EQ(run_quiet_kiv({"ready", std::string(kTarget), "--once"}).exit_code, 0);
  fd::Fd err(::open((logs_.path() / "ready.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));

  std::vector<std::future<void>> senders;
  for (int n = 0; n < kThreadSenders; ++n) {
    senders.push_back(std::async(std::launch::async, [this, n] { thread_sender(n); }));
  }
  senders.push_back(std::async(std::launch::async, [this] { verb_sender(); }));
  auto all_sent = [&] {
    for (auto& s : senders) {
      if (s.wait_for(0s) != std::future_status::ready) return false;
    }
    return true;
  };

  std::set<std::string> received;
  std::size_t copies = 0;
  int kills = 0;
  for (bool last = false; !last;) {
    const int before = sends_done_.load();
    SlowReadListener l(err.get());
    ++listeners_;
    // Killed once it blocks on the full pipe; an active-only listener also
    // once as many sends returned as this round allows (some went to the
    // spool while it was starting, so it may have too few to fill the pipe;
    // a send to the last listener may return late and count here too).
    const bool settled = wait_until(
        [&] {
          return l.backed_up() || all_sent() ||
                 (active_only() && sends_done_.load() - before >= kThreadSenders * kPerListener);
        },
        kStepDeadline);
    last = all_sent();
    for (auto& tag : printed_tags(l.kill())) {
      received.insert(std::move(tag));
      ++copies;
    }
    ++kills;
    ASSERT_TRUE(settled) << "the listener neither backed up nor did the senders end; its errors:\n"
                         << read_file(logs_.path() / "ready.err").value_or("");
  }
  for (auto& s : senders) s.get();

  std::set<std::string> all;
  for (const auto& [tag, result] : sent_) {
    all.insert(tag);
    if (result == listener::DeliveryResult::Sent) {
      EXPECT_TRUE(received.contains(tag)) << tag << " was reported sent, but no listener printed it";
    } else {
      EXPECT_EQ(result, listener::DeliveryResult::Queued) << tag;
    }
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreadSenders * kMessagesPerThread + kVerbMessages));
  for (const auto& tag : received) EXPECT_TRUE(all.contains(tag)) << tag << " was printed but never sent";

  // Distinct messages printed plus those the spool still offers (some of them
  // printed already by a listener killed before it confirmed them) make all.
  std::set<std::string> waiting = waiting_tags(home_.perch(kTarget));
  std::size_t waiting_only = 0;
  for (const auto& tag : waiting) waiting_only += received.contains(tag) ? 0 : 1;
  EXPECT_EQ(received.size() + waiting_only, all.size())
      << "killed " << kills << " times; " << copies << " printed, " << received.size() << " of them distinct; "
      << waiting.size() << " waiting";

  // What waits comes to the next listener (active-only messages wait for an
  // active session instead), and then nothing is missing.
  std::set<std::string> everything = received;
  auto next = run_quiet_kiv({"ready", std::string(kTarget), "--once"});
  for (auto& tag : printed_tags(next.out)) everything.insert(std::move(tag));
  auto still = spool::pending_with_times(home_.perch(kTarget));
  ASSERT_TRUE(still) << still.error().text();
  for (const auto& row : *still) everything.insert(tag_of(row.body));
  EXPECT_EQ(everything, all);
  EXPECT_GE(kills, 10);
}

INSTANTIATE_TEST_SUITE_P(Roads, ListenerKilled,
                         ::testing::Values(Road{"queued", spool::kWindowDefault, {}},
                                           Road{"active_only", spool::kWindowActiveOnly, {"--active-only"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::test

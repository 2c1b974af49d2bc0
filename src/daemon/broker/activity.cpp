#include "daemon/broker/activity.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/event.hpp"
#include "store/node/perch.hpp"
#include "store/endpoint/shellrec.hpp"

namespace kiv::activity {

namespace fs = std::filesystem;

namespace {

std::uint64_t unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Removes the marker; true when there was one to remove.
bool consume_flip(const fs::path& marker) {
  std::error_code ec;
  return fs::remove(marker, ec);
}

}  // namespace

fs::path flip_path() { return perch::identity_dir() / kFlipFile; }

std::expected<void, Error> touch_flip(const fs::path& marker) {
  if (auto made = homedir::create_dirs(marker.parent_path()); !made) return std::unexpected(Error{made.error().text()});
  if (auto written = fileio::write_file(marker, ""); !written) return std::unexpected(Error{written.error().text()});
  return {};
}

std::optional<std::string> read_link_token(const fs::path& shell_dir) {
  const fs::path file = shell_dir / kLinkTokenFile;
  // Opening a FIFO would wait for a writer and stall every later scan.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = fileio::read_file(file);
  // The token travels in a JSON request, which carries only UTF-8.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  const std::string_view token = utf8::trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string render_activity_event(std::string_view owner, bool idle, std::uint64_t since_ms) {
  const std::array<event::Attribute, 3> attrs{{{"from", std::string(owner)},
                                               {"state", idle ? "idle" : "busy"},
                                               {"since", std::to_string(since_ms)}}};
  return event::render_event("activity", attrs, "");
}

std::vector<ShellActivity> snapshot(const fs::path& perch_root) {
  std::vector<ShellActivity> entries;
  for (const std::string& endpoint : perch::list_perch_ids(perch_root)) {
    std::vector<std::pair<std::string, std::string>> linked;  // (shell id, token)
    for (const auto& [name, info] : shellinfo::list_shells(perch_root, endpoint)) {
      if (!utf8::is_valid(name)) continue;  // it could not be named in the request
      auto dir = perch::shell_dir(perch_root, endpoint, name);
      if (!dir) continue;
      if (auto token = read_link_token(*dir)) linked.emplace_back(name, std::move(*token));
    }
    if (linked.empty()) continue;
    // One reading of the endpoint serves all its shells.
    const perch::Activity state = perch::read_activity(perch_root / endpoint);
    for (auto& [shell_id, token] : linked)
      entries.push_back(ShellActivity{state.since, endpoint, std::move(shell_id), std::move(token), state.idle});
  }
  return entries;
}

std::vector<ShellActivity> flips(const std::vector<ShellActivity>& now, const Remembered& last) {
  std::vector<ShellActivity> changed;
  for (const ShellActivity& entry : now) {
    auto it = last.find({entry.endpoint, entry.shell_id});
    if (it == last.end() || it->second != std::tuple{entry.token, entry.idle, entry.since}) changed.push_back(entry);
  }
  return changed;
}

void announce(const ShellActivity& flip, std::uint64_t now_ms, const Announcer& announcer) {
  announcer(Announcement{flip.endpoint, flip.shell_id, flip.token,
                         render_activity_event(flip.endpoint, flip.idle, flip.since.value_or(now_ms))});
}

void remember(const std::vector<ShellActivity>& now, Remembered& last) {
  last.clear();
  for (const ShellActivity& entry : now)
    last.insert_or_assign({entry.endpoint, entry.shell_id}, std::tuple{entry.token, entry.idle, entry.since});
}

std::size_t scan(const fs::path& perch_root, Remembered& last, std::uint64_t now_ms, const Announcer& announcer) {
  const auto now = snapshot(perch_root);
  const auto changed = flips(now, last);
  for (const ShellActivity& flip : changed) announce(flip, now_ms, announcer);
  remember(now, last);
  return changed.size();
}

bool scan_due(bool flipped, std::optional<std::chrono::steady_clock::time_point> last_scan,
              std::chrono::steady_clock::time_point now, std::chrono::milliseconds rescan) {
  return flipped || !last_scan || now - *last_scan >= rescan;
}

void run(std::stop_token stop, const Announcer& announcer, Pace pace) {
  using Clock = std::chrono::steady_clock;
  const fs::path marker = flip_path();
  Remembered last;
  std::optional<Clock::time_point> last_scan;
  std::mutex mu;
  std::condition_variable_any cycle;  // only a stop request wakes it early
  while (!stop.stop_requested()) {
    const bool flipped = consume_flip(marker);
    if (scan_due(flipped, last_scan, Clock::now(), pace.rescan)) {
      scan(perch::perch_root_dir(), last, unix_ms(), announcer);
      last_scan = Clock::now();
    }
    std::unique_lock lock(mu);
    cycle.wait_for(lock, stop, pace.cycle, [] { return false; });
  }
}

std::jthread spawn(Announcer announcer, Pace pace) {
  return kiv::spawn("kiv-activity", [announcer = std::move(announcer), pace](std::stop_token stop) {
    run(std::move(stop), announcer, pace);
  });
}

}  // namespace kiv::activity

// The activity tracker: tells every shell linked to an endpoint when that
// endpoint turns busy or idle.
//
// The state is what each endpoint records in its perch (the ".idle" marker
// and the ".activity" file, store/node/perch.hpp), written by the harness hook
// that reports busy or idle; the hook then creates the flip marker
// HOME/identity/activity-flip (`touch_flip`) so that the tracker looks at
// once. The tracker is a loop in the brain: every kCycle it consumes the
// marker, and when the marker was there, or kRescanPeriod has passed since
// the last scan, or it never scanned, it scans. A scan lists every
// endpoint directly under the perch root (nested workers and companions are
// not scanned), every shell of the endpoint with a link token (the trimmed
// "link.token" in the shell's directory; a shell without one is not
// linked), and announces each shell whose (token, idle, since) differs from
// what it announced last, or that it has not seen before. What it remembers
// is replaced by each scan, so a shell that goes and comes back is
// announced again; a new tracker announces every linked shell once.
//
// An announcement is an "activity" event (from, state "idle" or "busy",
// since: the recorded time, or the scan's time when the record has none)
// handed to the `Announcer` with the shell's owner, id and token. The drive
// hub that writes it into the shell's channel is not part of this build:
// whoever starts the tracker passes the announcer that reaches it. A failed
// announcement is not retried; the next change is announced again.
//
// Every read is tolerant: what cannot be read yields fewer entries or no
// recorded time, and nothing in the tree can hold the loop up (a link token
// that is not a regular file, say a FIFO, is not read). One thread; the
// remembered map is that thread's alone. The marker is the only thing shared
// with other processes: the hook creates it, the loop removes it, so a marker
// made while a scan runs is consumed one cycle later.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kiv::activity {

// The pause between two looks at the marker: the longest a reported change
// waits for its announcement.
inline constexpr std::chrono::milliseconds kCycle{200};
// A change whose marker was never made is still found after this long.
inline constexpr std::chrono::milliseconds kRescanPeriod{2000};
inline constexpr std::string_view kFlipFile = "activity-flip";
inline constexpr std::string_view kLinkTokenFile = "link.token";

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// HOME/identity/activity-flip, for the home resolved now.
std::filesystem::path flip_path();
// Creates the marker's directory when missing and writes the marker as an
// empty file, replacing what was there. The error is the file system's; the
// hook ignores it, since the periodic scan finds the change anyway.
std::expected<void, Error> touch_flip(const std::filesystem::path& marker);

// One linked shell and its endpoint's state.
struct ShellActivity {
  std::optional<std::uint64_t> since;  // Unix ms, when the record agrees with the marker
  std::string endpoint;
  std::string shell_id;  // the shell's directory name
  std::string token;     // its link token
  bool idle = false;
  bool operator==(const ShellActivity&) const = default;
};

// What was announced last, per (endpoint, shell id): (token, idle, since).
using Remembered =
    std::map<std::pair<std::string, std::string>, std::tuple<std::string, bool, std::optional<std::uint64_t>>>;

// What is handed to a linked shell.
struct Announcement {
  std::string owner;  // the endpoint
  std::string shell_id;
  std::string token;
  std::string frame;  // the "activity" event text
  bool operator==(const Announcement&) const = default;
};
// Hands one announcement on. It keeps its failures to itself: the tracker
// never retries, and anything it throws ends the brain as a panic does.
using Announcer = std::function<void(const Announcement&)>;

// The trimmed link token of a shell directory; none when missing, not a
// regular file, unreadable, not UTF-8 or blank.
std::optional<std::string> read_link_token(const std::filesystem::path& shell_dir);

// `<EVENT type="activity" from="<owner>" state="idle|busy" since="<ms>"></EVENT>`.
std::string render_activity_event(std::string_view owner, bool idle, std::uint64_t since_ms);

// Every linked shell under `perch_root`, endpoints in listing order, shells
// by name. Only endpoints directly under the root with an "info.json" count;
// a shell counts when its record reads, its name is UTF-8 and it has a token.
std::vector<ShellActivity> snapshot(const std::filesystem::path& perch_root);
// The entries of `now` that are new or differ from `last`, in order.
std::vector<ShellActivity> flips(const std::vector<ShellActivity>& now, const Remembered& last);
// Announces `flip`, with `now_ms` as its since when it has none.
void announce(const ShellActivity& flip, std::uint64_t now_ms, const Announcer& announcer);
// Replaces `last` with `now`.
void remember(const std::vector<ShellActivity>& now, Remembered& last);

// One scan: snapshot, announce the flips, remember. Returns the flips announced.
std::size_t scan(const std::filesystem::path& perch_root, Remembered& last, std::uint64_t now_ms,
                 const Announcer& announcer);

// How often the loop looks at the marker and rescans regardless of it.
struct Pace {
  std::chrono::milliseconds cycle = kCycle;
  std::chrono::milliseconds rescan = kRescanPeriod;
};

// Whether a cycle scans: when the marker was consumed, when no scan has run
// yet, or when `rescan` has passed since the last scan ended (steady clock).
bool scan_due(bool flipped, std::optional<std::chrono::steady_clock::time_point> last_scan,
              std::chrono::steady_clock::time_point now, std::chrono::milliseconds rescan);

// The loop on the home resolved now: each cycle it consumes the marker and
// scans when the marker was there, when it has not scanned yet, or when
// `pace.rescan` has passed since its last scan ended; then it pauses one
// `pace.cycle`. Returns once `stop` is requested, which also cuts a pause
// short. `announcer` must outlive the call.
void run(std::stop_token stop, const Announcer& announcer, Pace pace = {});
// Runs the loop on a thread "kiv-activity"; dropping the handle stops and joins it.
std::jthread spawn(Announcer announcer, Pace pace = {});

}  // namespace kiv::activity

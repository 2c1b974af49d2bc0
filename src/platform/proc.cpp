#include "platform/proc.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/fileio.hpp"

namespace kiv::proc {

namespace {

// The creation time keeps the start tick in its low bits and a tag of the
// boot in its high bits.
constexpr int kStartTickBits = 40;
constexpr std::uint64_t kStartTickMask = (std::uint64_t{1} << kStartTickBits) - 1;

struct StatLine {
  char state = '?';
  Pid ppid = 0;
  int pgrp = 0;
  long num_threads = 1;
  std::uint64_t start_ticks = 0;
};

template <class T>
std::optional<T> parse_num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string proc_path(Pid pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Parses "pid (comm) S ppid pgrp ... starttime ...". The command name may
// hold blanks and parentheses, so the fields are counted after the last ')'.
std::optional<StatLine> parse_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < rest.size() && f.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  // After the name: state(0) ppid(1) pgrp(2) ... num_threads(17) ... starttime(19).
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  auto ppid = parse_num<Pid>(f[1]);
  auto pgrp = parse_num<int>(f[2]);
  auto threads = parse_num<long>(f[17]);
  auto start = parse_num<std::uint64_t>(f[19]);
  if (!ppid || !pgrp || !threads || !start) return std::nullopt;
  return StatLine{f[0][0], *ppid, *pgrp, *threads, *start};
}

// A zombie main thread whose other threads still run is not dead: they keep
// the process's descriptors (its sockets, its locks) open until they end.
bool is_dead(const StatLine& st) {
  return (st.state == 'Z' || st.state == 'X' || st.state == 'x') && st.num_threads <= 1;
}

// nullopt: no such process; the inner nullopt: /proc gave no answer.
std::optional<std::optional<StatLine>> read_stat(Pid pid) {
  auto text = fileio::read_file(proc_path(pid, "stat"));
  if (!text) {
    if (text.error().is(ENOENT) || text.error().is(ESRCH)) return std::nullopt;
    return std::optional<StatLine>{};
  }
  auto st = parse_stat(*text);
  if (!st) return std::optional<StatLine>{};
  return st;
}

// A live (not zombie) process's stat line.
std::optional<StatLine> live_stat(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto st = read_stat(pid);
  if (!st || !*st || is_dead(**st)) return std::nullopt;
  return **st;
}

std::uint64_t boot_tag() {
  static const std::uint64_t tag = [] {
    auto id = fileio::read_file("/proc/sys/kernel/random/boot_id");
    if (!id) return std::uint64_t{0};
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : fileio::trim(*id)) h = (h ^ c) * 1099511628211ull;
    return h >> kStartTickBits;
  }();
  return tag;
}

// Waits at most `wait` for the process behind `pidfd` to end.
bool ends_within(int pidfd, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Whether `pid` holds a flock lock through a descriptor open on `file`.
bool holds_flock_on(Pid pid, const struct stat& file) {
  const std::string fds = proc_path(pid, "fd");
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  while (!holds) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (!parse_num<int>(e->d_name)) continue;
    struct stat st {};
    if (::stat((fds + "/" + e->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
      continue;
    // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> 0 EOF" for each lock held through it.
    auto info = fileio::read_file(proc_path(pid, "fdinfo/" + std::string(e->d_name)));
    if (!info) continue;
    std::string_view rest = *info;
    while (!rest.empty() && !holds) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      holds = line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos;
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  ::closedir(dir);
  return holds;
}

std::optional<std::uint64_t> clock_ms(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

void append_quoted(std::string& out, std::string_view arg) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos;
  if (plain) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::optional<Pid> parent_pid() {
  pid_t p = getppid();
  if (p <= 0) return std::nullopt;
  return static_cast<Pid>(p);
}

std::optional<Pid> parent_of(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto st = read_stat(pid);
  if (!st || !*st) return std::nullopt;
  return (*st)->ppid;
}

std::vector<Pid> ancestor_chain(std::optional<Pid> first, const std::function<std::optional<Pid>(Pid)>& parent) {
  std::vector<Pid> out;
  std::set<Pid> seen;
  for (auto cur = first; cur; cur = parent(*cur)) {
    if (*cur == 0 || out.size() >= kMaxAncestors || !seen.insert(*cur).second) break;
    out.push_back(*cur);
  }
  return out;
}

std::vector<Pid> ancestor_pids() {
  std::vector<Pid> out;
  for (const auto& a : ancestors()) out.push_back(a.pid);
  return out;
}

std::vector<Ancestor> ancestors() {
  // The chain asks each process it keeps for its parent, in order, so the
  // liveness read with that parent lines up with the chain.
  std::vector<bool> live;
  const auto chain = ancestor_chain(parent_pid(), [&live](Pid pid) -> std::optional<Pid> {
    auto st = read_stat(pid);
    const bool read = st && *st;
    live.push_back(read && !is_dead(**st));
    if (!read) return std::nullopt;
    return (*st)->ppid;
  });
  std::vector<Ancestor> out;
  out.reserve(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) out.push_back({chain[i], i < live.size() && live[i]});
  return out;
}

Snapshot process_snapshot() {
  Snapshot snap;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return snap;
  while (dirent* e = ::readdir(d)) {
    auto pid = parse_num<Pid>(e->d_name);
    if (!pid || *pid == 0) continue;
    if (auto st = live_stat(*pid)) snap.emplace_back(*pid, st->ppid);
  }
  ::closedir(d);
  return snap;
}

Presence in_snapshot(Pid pid) {
  if (pid == 0) return Presence::Absent;
  auto st = read_stat(pid);
  if (!st) return Presence::Absent;
  if (!*st) return Presence::Unknown;
  return is_dead(**st) ? Presence::Absent : Presence::Present;
}

bool can_open(Pid pid) { return live_stat(pid).has_value(); }

bool pid_gone(Pid pid) {
  switch (in_snapshot(pid)) {
    case Presence::Absent: return true;
    case Presence::Present: return false;
    case Presence::Unknown: break;
  }
  return !can_open(pid);
}

std::optional<std::uint64_t> creation_time(Pid pid) {
  auto st = live_stat(pid);
  if (!st) return std::nullopt;
  return (boot_tag() << kStartTickBits) | (st->start_ticks & kStartTickMask);
}

Identity process_identity(Pid pid) {
  switch (in_snapshot(pid)) {
    case Presence::Unknown: return Identity::unknown();
    case Presence::Absent: return Identity::gone();
    case Presence::Present: break;
  }
  if (auto t = creation_time(pid)) return Identity::alive(*t);
  // It ended between the two reads, or cannot be read.
  return in_snapshot(pid) == Presence::Absent ? Identity::gone() : Identity::unknown();
}

std::vector<Pid> descendants_in(const Snapshot& snap, Pid root) {
  std::vector<Pid> out;
  if (root == 0) return out;
  std::map<Pid, std::vector<Pid>> children;
  for (auto [pid, ppid] : snap) children[ppid].push_back(pid);
  std::set<Pid> seen{root};
  std::deque<Pid> queue{root};
  while (!queue.empty()) {
    Pid cur = queue.front();
    queue.pop_front();
    auto it = children.find(cur);
    if (it == children.end()) continue;
    for (Pid c : it->second) {
      if (!seen.insert(c).second) continue;
      out.push_back(c);
      queue.push_back(c);
    }
  }
  return out;
}

std::vector<Pid> descendant_pids(Pid root) {
  if (root == 0) return {};
  return descendants_in(process_snapshot(), root);
}

void terminate_pid(Pid pid) {
  if (pid == 0 || pid > static_cast<Pid>(std::numeric_limits<pid_t>::max())) return;
  (void)::kill(static_cast<pid_t>(pid), SIGKILL);
}

Ended end_process(Pid pid, std::uint64_t created, std::chrono::milliseconds grace) {
  if (pid == 0 || pid > static_cast<Pid>(std::numeric_limits<pid_t>::max())) return Ended::Gone;
  const fd::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return errno == ESRCH ? Ended::Gone : Ended::Running;
  // Checked after the pidfd is open: the process it pins is the one checked.
  if (creation_time(pid) != created) return Ended::Gone;
  auto send = [&](int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0; };
  if (!send(SIGTERM)) return errno == ESRCH ? Ended::Gone : Ended::Running;
  // A stopped process keeps SIGTERM pending until it runs again.
  (void)send(SIGCONT);
  if (ends_within(pidfd.get(), grace)) return Ended::Terminated;
  if (!send(SIGKILL)) return errno == ESRCH ? Ended::Terminated : Ended::Running;
  return ends_within(pidfd.get(), grace) ? Ended::Killed : Ended::Running;
}

std::vector<Pid> flock_holders(const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return {};
  auto locks = fileio::read_file("/proc/locks");
  if (!locks) return {};
  std::vector<Pid> holders;
  std::string_view rest = *locks;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"; a waiter's line has "->"
    // after the number. The device numbers are the filesystem's, which need not be what stat reports, so
    // only the inode is compared here and the holder's own descriptor settles it.
    std::vector<std::string_view> f;
    for (std::size_t i = 0; i < line.size();) {
      const auto j = std::min(line.find(' ', i), line.size());
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    const auto pid = parse_num<Pid>(f[4]);
    const auto colon = f[5].rfind(':');
    const auto ino = colon == std::string_view::npos ? std::nullopt : parse_num<std::uint64_t>(f[5].substr(colon + 1));
    if (!pid || *pid == 0 || !ino || *ino != static_cast<std::uint64_t>(file.st_ino)) continue;
    if (std::find(holders.begin(), holders.end(), *pid) != holders.end()) continue;
    if (holds_flock_on(*pid, file)) holders.push_back(*pid);
  }
  return holders;
}

void kill_tree(Pid pid) {
  if (pid == 0) return;
  auto st = live_stat(pid);
  auto desc = descendant_pids(pid);
  // A root that leads its own group goes with the whole group in one call,
  // so that no member sees another die first and ends by itself (a shell
  // whose `wait` returns would exit instead of being killed). Never our own
  // group: that would kill us and our callers.
  if (st && st->pgrp == static_cast<int>(pid) && st->pgrp != ::getpgrp()) (void)::kill(-st->pgrp, SIGKILL);
  // Descendants that left the group, leaves first, then the root.
  std::reverse(desc.begin(), desc.end());
  for (Pid d : desc) terminate_pid(d);
  terminate_pid(pid);
}

std::optional<std::string> query_image_name(Pid pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<std::filesystem::path> process_image_path(Pid pid) {
  auto name = query_image_name(pid);
  if (!name) return std::nullopt;
  return std::filesystem::path(*name);
}

std::optional<std::vector<std::string>> process_argv(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto raw = fileio::read_file(proc_path(pid, "cmdline"));
  if (!raw || raw->empty()) return std::nullopt;
  std::string_view rest = *raw;
  if (rest.back() == '\0') rest.remove_suffix(1);
  std::vector<std::string> args;
  while (true) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

std::optional<std::string> process_command_line(Pid pid) {
  auto args = process_argv(pid);
  if (!args) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < args->size(); ++i) {
    if (i != 0) out += ' ';
    append_quoted(out, (*args)[i]);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> boot_epoch_ms() {
  auto now = clock_ms(CLOCK_REALTIME);
  auto up = clock_ms(CLOCK_BOOTTIME);
  if (!now || !up) return std::nullopt;
  return *now > *up ? *now - *up : 0;
}

}  // namespace kiv::proc

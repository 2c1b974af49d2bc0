#include "store/endpoint/shellrec.hpp"

#include <algorithm>
#include <charconv>

#include "platform/flock.hpp"
#include "platform/proc.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::shellinfo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

ShellError io_error(std::string text) { return ShellError{ShellError::Kind::Io, std::move(text)}; }

// The names of the real directories (not links) in the owner's shells directory.
std::vector<std::string> shell_dir_names(const fs::path& root, std::string_view owner) {
  std::vector<std::string> names;
  const auto dir = perch::shells_dir_in(root, owner);
  if (!dir) return names;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (!sec && fs::is_directory(st)) names.push_back(it->path().filename().native());
  }
  return names;
}

// A reference that may name a shell directory directly.
bool is_plain_reference(std::string_view ref) {
  return !ref.empty() && ref != "." && ref != ".." && ref.find_first_of("/\\:") == std::string_view::npos;
}

// Naming and alias checks of one owner's shells run under this lock, so two
// creations never pick the same name and two shells never share an alias.
std::expected<flock::LockFile, ShellError> lock_shells(const fs::path& root, std::string_view owner) {
  const auto dir = perch::shells_dir_in(root, owner);
  if (!dir) return std::unexpected(io_error(dir.error().text()));
  if (auto d = docfile::ensure_dir(*dir); !d) return std::unexpected(io_error(d.error().text()));
  auto lock = flock::lock_path(*dir / kLockFile);
  if (!lock) return std::unexpected(io_error(lock.error().text()));
  return std::move(*lock);
}

template <class T>
std::optional<T> read_record(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (!text) return std::nullopt;
  auto record = rec::read<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::string ShellError::text() const {
  switch (kind) {
    case Kind::AliasTaken: return "alias already in use: " + detail;
    case Kind::NotFound: return "no shell instance matches: " + detail;
    case Kind::Io: return "io: " + detail;
  }
  return detail;
}

ShellInfo new_shell_info(std::string_view owner, std::string_view adapter_selector) {
  return ShellInfo{std::string(kShellType), std::string(owner), std::string(adapter_selector), std::string(kOffline),
                   std::nullopt};
}

std::optional<ShellInfo> read_shell_info(const fs::path& shell_dir) {
  auto info = read_record<ShellInfo>(shell_dir / kInfoFile);
  if (!info || info->type != kShellType) return std::nullopt;
  return info;
}

std::expected<void, ShellError> write_shell_info(const fs::path& shell_dir, const ShellInfo& info) {
  if (auto d = docfile::ensure_dir(shell_dir); !d) return std::unexpected(io_error(d.error().text()));
  if (auto w = atomic::write_atomic(shell_dir / kInfoFile, rec::write_pretty(info)); !w) {
    return std::unexpected(io_error(w.error().text()));
  }
  return {};
}

std::optional<std::uint32_t> read_shell_pid(const fs::path& shell_dir) {
  auto text = docfile::read_text(shell_dir / kPidFile);
  if (!text) return std::nullopt;
  std::string_view digits = utf8::trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

std::optional<ShellLaunch> read_shell_launch(const fs::path& shell_dir) {
  return read_record<ShellLaunch>(shell_dir / kLaunchFile);
}

void record_shell_launch(const fs::path& shell_dir, std::uint32_t pid, std::uint64_t launched_ms) {
  const ShellLaunch launch{pid == 0 ? std::nullopt : proc::creation_time(pid), launched_ms};
  (void)atomic::write_atomic(shell_dir / kLaunchFile, rec::write_pretty(launch));
}

bool shell_process_gone(const fs::path& shell_dir) {
  const auto pid = read_shell_pid(shell_dir);
  if (!pid || *pid == 0) return false;
  const auto launch = read_shell_launch(shell_dir);
  const auto recorded = launch ? launch->pid_started_at : std::nullopt;
  const proc::Identity id = proc::process_identity(*pid);
  switch (id.kind) {
    case proc::Identity::Kind::Gone: return true;
    case proc::Identity::Kind::Alive: return recorded && *recorded != id.created;
    case proc::Identity::Kind::Unknown: return false;
  }
  return false;
}

std::string effective_shell_status(const fs::path& shell_dir, const ShellInfo& info) {
  if (info.status == kOnline && shell_process_gone(shell_dir)) return std::string(kOffline);
  return info.status;
}

bool shell_is_online(const fs::path& shell_dir, const ShellInfo& info) {
  return effective_shell_status(shell_dir, info) == kOnline;
}

std::vector<Shell> list_shells(const fs::path& root, std::string_view owner) {
  std::vector<Shell> shells;
  for (auto& name : shell_dir_names(root, owner)) {
    const auto dir = perch::shell_dir(root, owner, name);
    if (!dir) continue;
    if (auto info = read_shell_info(*dir)) shells.emplace_back(std::move(name), std::move(*info));
  }
  std::sort(shells.begin(), shells.end(), [](const Shell& a, const Shell& b) { return a.first < b.first; });
  return shells;
}

std::optional<Shell> resolve_shell(const fs::path& root, std::string_view owner, std::string_view reference) {
  if (is_plain_reference(reference)) {
    if (const auto dir = perch::shell_dir(root, owner, reference)) {
      if (auto info = read_shell_info(*dir)) return Shell{std::string(reference), std::move(*info)};
    }
  }
  for (auto& shell : list_shells(root, owner)) {
    if (shell.second.alias == reference) return std::move(shell);
  }
  return std::nullopt;
}

bool alias_is_free(const fs::path& root, std::string_view owner, std::string_view alias) {
  return !resolve_shell(root, owner, alias);
}

std::string adapter_base_name(std::string_view adapter_selector) {
  return std::string(adapter_selector.substr(0, adapter_selector.find(':')));
}

std::optional<std::uint32_t> shell_name_index(std::string_view dir_name, std::string_view base) {
  if (!dir_name.starts_with(base) || dir_name.size() < base.size() + 2 || dir_name[base.size()] != '-') {
    return std::nullopt;
  }
  const std::string_view digits = dir_name.substr(base.size() + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string next_shell_name(const fs::path& root, std::string_view owner, std::string_view adapter_selector) {
  const std::string base = adapter_base_name(adapter_selector);
  std::vector<std::uint32_t> taken;
  for (const auto& name : shell_dir_names(root, owner)) {
    if (auto n = shell_name_index(name, base)) taken.push_back(*n);
  }
  std::sort(taken.begin(), taken.end());
  std::uint64_t n = 0;
  for (const auto t : taken) {
    if (t == n) {
      ++n;
    } else if (t > n) {
      break;
    }
  }
  return base + "-" + std::to_string(n);
}

std::expected<std::string, ShellError> create_shell(const fs::path& root, std::string_view owner,
                                                    std::string_view adapter_selector,
                                                    std::optional<std::string_view> alias) {
  auto lock = lock_shells(root, owner);
  if (!lock) return std::unexpected(lock.error());
  if (alias && !alias_is_free(root, owner, *alias)) {
    return std::unexpected(ShellError{ShellError::Kind::AliasTaken, std::string(*alias)});
  }
  std::string name = next_shell_name(root, owner, adapter_selector);
  const auto dir = perch::shell_dir(root, owner, name);
  if (!dir || !is_plain_reference(name)) {
    return std::unexpected(io_error(dir ? "invalid shell name: " + name : dir.error().text()));
  }
  ShellInfo info = new_shell_info(owner, adapter_selector);
  if (alias) info.alias = std::string(*alias);
  if (auto w = write_shell_info(*dir, info); !w) return std::unexpected(w.error());
  return name;
}

std::expected<std::string, ShellError> set_shell_alias(const fs::path& root, std::string_view owner,
                                                       std::string_view reference, std::string_view alias) {
  auto lock = lock_shells(root, owner);
  if (!lock) return std::unexpected(lock.error());
  auto shell = resolve_shell(root, owner, reference);
  if (!shell) return std::unexpected(ShellError{ShellError::Kind::NotFound, std::string(reference)});
  auto& [name, info] = *shell;
  if (info.alias != alias && !alias_is_free(root, owner, alias)) {
    return std::unexpected(ShellError{ShellError::Kind::AliasTaken, std::string(alias)});
  }
  info.alias = std::string(alias);
  const auto dir = perch::shell_dir(root, owner, name);
  if (!dir) return std::unexpected(io_error(dir.error().text()));
  if (auto w = write_shell_info(*dir, info); !w) return std::unexpected(w.error());
  return name;
}

std::expected<std::string, ShellError> remove_shell(const fs::path& root, std::string_view owner,
                                                    std::string_view reference) {
  auto shell = resolve_shell(root, owner, reference);
  if (!shell) return std::unexpected(ShellError{ShellError::Kind::NotFound, std::string(reference)});
  const auto dir = perch::shell_dir(root, owner, shell->first);
  if (!dir) return std::unexpected(io_error(dir.error().text()));
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  return std::move(shell->first);
}

}  // namespace kiv::shellinfo

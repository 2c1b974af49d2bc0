// Shell records: the shells an endpoint owns, each a directory
// <root>/<owner>/shells/<name> holding `info.json` (ShellInfo, pretty JSON),
// `shell.launch.json` (ShellLaunch) and `shell.pid` (the shell process's id
// in decimal, written by the shell host), plus files of the shell host that
// are only removed here, with the directory.
//
// A shell's name is "<base>-<n>": the adapter selector up to its first ':'
// and the lowest number not yet taken by a directory of that base. Users
// name a shell by its name or its alias; a name wins over another shell's
// alias, and an alias may equal no other shell's name or alias. A recorded
// "online" whose process has gone (or whose id now belongs to another
// process) reads as "offline". A name is always a single path component: a
// selector that would lead out of the shells directory is refused.
//
// Readers never fail (missing, malformed or foreign records read as absent)
// and each record is replaced whole by an atomic write. Creating a shell and
// giving one an alias run under the owner's `shells/.shells.lock` (flock),
// so concurrent callers never choose one name or share an alias; readers
// take no lock. Any thread or process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace kiv::shellinfo {

inline constexpr std::string_view kShellType = "Shell";
inline constexpr std::string_view kInfoFile = "info.json";
inline constexpr std::string_view kLaunchFile = "shell.launch.json";
inline constexpr std::string_view kPidFile = "shell.pid";
inline constexpr std::string_view kLockFile = ".shells.lock";

struct ShellInfo {
  std::string type{kShellType};
  std::string owner;
  std::string adapter_name;  // the selector the shell was made from, profile included
  std::string status;        // "online" or "offline"
  std::optional<std::string> alias;
  bool operator==(const ShellInfo&) const = default;
};

struct ShellLaunch {
  std::optional<std::uint64_t> pid_started_at;  // proc::creation_time, compared for equality only
  std::uint64_t launched_ms = 0;
  bool operator==(const ShellLaunch&) const = default;
};

struct ShellError {
  enum class Kind { AliasTaken, NotFound, Io };
  Kind kind = Kind::Io;
  std::string detail;  // the alias, the reference, or the I/O error's text
  // "alias already in use: <alias>", "no shell instance matches: <ref>", "io: <error>".
  std::string text() const;
  bool operator==(const ShellError&) const = default;
};

using Shell = std::pair<std::string, ShellInfo>;  // (name, record)

ShellInfo new_shell_info(std::string_view owner, std::string_view adapter_selector);

std::optional<ShellInfo> read_shell_info(const std::filesystem::path& shell_dir);
// Creates the directory when missing and replaces `info.json`.
std::expected<void, ShellError> write_shell_info(const std::filesystem::path& shell_dir, const ShellInfo& info);
std::optional<std::uint32_t> read_shell_pid(const std::filesystem::path& shell_dir);
std::optional<ShellLaunch> read_shell_launch(const std::filesystem::path& shell_dir);
// Records the launch of `pid` with its creation time; failures are ignored.
void record_shell_launch(const std::filesystem::path& shell_dir, std::uint32_t pid, std::uint64_t launched_ms);
// True when `shell.pid` names a process that is gone, or one whose creation
// time differs from the recorded one; false whenever that cannot be told.
bool shell_process_gone(const std::filesystem::path& shell_dir);
std::string effective_shell_status(const std::filesystem::path& shell_dir, const ShellInfo& info);
bool shell_is_online(const std::filesystem::path& shell_dir, const ShellInfo& info);

// The owner's shells with a readable record, sorted by name.
std::vector<Shell> list_shells(const std::filesystem::path& root, std::string_view owner);
std::optional<Shell> resolve_shell(const std::filesystem::path& root, std::string_view owner,
                                   std::string_view reference);
bool alias_is_free(const std::filesystem::path& root, std::string_view owner, std::string_view alias);

std::string adapter_base_name(std::string_view adapter_selector);
// n when `dir_name` is `base`, '-' and one or more digits (fitting 32 bits).
std::optional<std::uint32_t> shell_name_index(std::string_view dir_name, std::string_view base);
std::string next_shell_name(const std::filesystem::path& root, std::string_view owner,
                            std::string_view adapter_selector);

std::expected<std::string, ShellError> create_shell(const std::filesystem::path& root, std::string_view owner,
                                                    std::string_view adapter_selector,
                                                    std::optional<std::string_view> alias);
std::expected<std::string, ShellError> set_shell_alias(const std::filesystem::path& root, std::string_view owner,
                                                       std::string_view reference, std::string_view alias);
// Removes the shell's directory (its process is left to the shell host).
std::expected<std::string, ShellError> remove_shell(const std::filesystem::path& root, std::string_view owner,
                                                    std::string_view reference);

}  // namespace kiv::shellinfo

template <>
struct kiv::rec::Record<kiv::shellinfo::ShellInfo> {
  using T = kiv::shellinfo::ShellInfo;
  static constexpr std::string_view name = "ShellInfo";
  static constexpr auto fields =
      std::tuple{rec::field("type", &T::type), rec::field("owner", &T::owner),
                 rec::field("adapter_name", &T::adapter_name), rec::field("status", &T::status),
                 rec::field("alias", &T::alias)};
};

template <>
struct kiv::rec::Record<kiv::shellinfo::ShellLaunch> {
  using T = kiv::shellinfo::ShellLaunch;
  static constexpr std::string_view name = "ShellLaunch";
  static constexpr auto fields =
      std::tuple{rec::field("pid_started_at", &T::pid_started_at), rec::field("launched_ms", &T::launched_ms)};
};

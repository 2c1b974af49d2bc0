// Where the home of a node lies on this machine, and how files in it are made.
//
// The home is resolved afresh on every call from the environment, in order:
//   KIV_HOME (set, valid UTF-8, not empty) exactly as given;
//   run as root through sudo or pkexec (SUDO_UID / PKEXEC_UID): the invoking
//     user's <passwd home>/.local/share/kiv-core, never root's own;
//   LOCALAPPDATA (set, valid UTF-8, not empty)/kiv-core;
//   XDG_DATA_HOME (set, valid UTF-8, an absolute path)/kiv-core;
//   HOME (set, valid UTF-8; also when empty)/.local/share/kiv-core.
// With none of them the program cannot know its home: `home` throws, which
// the panic policy turns into the report "XDG_DATA_HOME or HOME must be set".
//
// Directories that kiv creates are private (0700). When kiv runs as root on
// behalf of another user (sudo, pkexec), whatever it creates is handed back
// to that user, so the user's own later runs can use it. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::homedir {

using Error = platform::Error;

inline constexpr std::string_view kNoHomeMessage = "XDG_DATA_HOME or HOME must be set";
inline constexpr mode_t kPrivateDirMode = 0700;

// The user on whose behalf an elevated run acts.
struct Invoker {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // from the passwd entry; empty when unknown
};

// The raw value of an environment variable, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The invoking user when this process is root started through sudo or pkexec
// by another user; none otherwise.
std::optional<Invoker> elevated_invoker();

// The resolution described above over a given environment and invoker.
std::optional<std::filesystem::path> home_from(const EnvLookup& env, const std::optional<Invoker>& invoker);
// The same without KIV_HOME: the fallback when KIV_HOME is not usable.
std::optional<std::filesystem::path> default_home_from(const EnvLookup& env, const std::optional<Invoker>& invoker);

// The home of this process. Throws std::runtime_error(kNoHomeMessage) when it
// cannot be resolved.
std::filesystem::path home();
std::filesystem::path default_home();

// Creates `dir` and its missing ancestors, each new one 0700 and handed back
// to the invoking user. An existing directory is success; an existing entry
// of another kind is an error. Every folder kiv makes under the home comes
// from here (or `create_dir`), never from std::filesystem, whose 0777 leaves
// the result to the umask.
std::expected<void, Error> create_dirs(const std::filesystem::path& dir);
// Creates the one directory `dir` (its parent must exist) 0700, handed back
// to the invoking user: true when this call made it, false when a directory
// was there already; an entry of another kind is an error.
std::expected<bool, Error> create_dir(const std::filesystem::path& dir);

// Hands a file kiv just created back to the invoking user of an elevated run;
// does nothing otherwise. Failures are ignored: the file stays usable by root.
void hand_back(const std::filesystem::path& path);
void hand_back_fd(int fd);

}  // namespace kiv::homedir

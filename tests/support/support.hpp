// Helpers shared by the tests: temporary directories, waiting on a condition
// with a deadline, golden files and running the built kiv binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::process {
struct Command;
}

namespace kiv::test {

// A fresh directory under the system temporary directory, removed with its
// contents when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls `cond` every few milliseconds until it holds or `deadline` passes;
// returns whether it held.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The contents of tests/golden/<name>; an empty string when it is missing.
std::string golden(const std::string& name);
// The contents of any file, or nullopt.
std::optional<std::string> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_text;
  // Variables set (or, with nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs `argv` (argv[0] is a path or a name found on PATH) to completion and
// captures its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the built kiv binary with `args`.
RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& opts = {});

// The environment of a user's plain shell, on top of this process's: no
// colour, and no session identity that kiv would take for the caller's own.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
const EnvChanges& quiet_env();
// Puts those changes on a command that a test starts itself.
void add_quiet_env(process::Command& cmd);
// Runs kiv as from that shell, with `env` on top.
RunResult run_quiet_kiv(const std::vector<std::string>& args, std::string stdin_text = "", const EnvChanges& env = {});

// Path of the built kiv binary.
std::string kiv_bin();

}  // namespace kiv::test

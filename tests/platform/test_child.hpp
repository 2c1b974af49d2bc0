// Child processes for tests that need another process: this test binary run
// again with one test selected and KIV_TEST_CHILD naming the role it plays,
// or any program. The child's standard input and output are pipes; it is
// killed and reaped when the Child object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileio.hpp"
#include "platform/proc.hpp"

extern char** environ;

namespace kiv::test {

// The role this process plays when started by spawn_self, or none.
inline std::optional<std::string> child_role() {
  const char* r = std::getenv("KIV_TEST_CHILD");
  if (r == nullptr) return std::nullopt;
  return std::string(r);
}

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn failed");
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  pid_t pid() const { return pid_; }

  // The next line of the child's output (without its line break), or none at
  // the end of the output or when `deadline` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Reads lines until one starts with `prefix`; returns the rest of it.
  std::optional<std::string> read_until(const std::string& prefix) {
    while (auto line = read_line()) {
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return std::nullopt;
  }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits for the child to end; returns its exit status word.
  int reap() {
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// This test binary again, running only `test` as `role`.
inline std::vector<std::string> self_argv(const std::string& test) {
  return {"/proc/self/exe", "--gtest_filter=" + test};
}

// Writes one line to standard output at once (the parent reads it).
inline void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

// Blocks until the parent closes this process's standard input.
inline void wait_for_stdin_eof() {
  char b[64];
  while (::read(0, b, sizeof b) > 0) {
  }
}

// A test's pid as the process layer takes it.
inline proc::Pid upid(pid_t p) { return static_cast<proc::Pid>(p); }

// The state letter of `pid` in /proc ('R', 'S', 'T', 'Z' ...), '-' when gone.
inline char state_of(pid_t pid) {
  auto text = fileio::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return '-';
  auto close = text->rfind(')');
  return close + 2 < text->size() ? (*text)[close + 2] : '?';
}

}  // namespace kiv::test

// Adapter-service children, each in a teardown group of its own.
//
// The adapter service host starts each long-lived service program through
// `spawn_service_in_job`: the child is created held at a start gate, leads a
// process group of its own (its "teardown job": everything it starts stays in
// that group unless it leaves on purpose), is killed when the thread that
// started it ends (so a host thread that dies takes its service with it), and
// only then is let go to exec. Its standard output and error go to the
// service's capture log; nothing else is inherited.
//
// A forced kill takes the tree down: the descendants found under /proc are
// noted first, then the whole group is killed, then those descendants (the
// ones that left the group), then the process itself. Every loss of that
// guarantee is announced when it happens, saying what still runs.
//
// A ServiceChild owns the child's pidfd; destroying it kills nothing (the
// host decides). One thread at a time per child.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace kiv::daemon {

class ServiceChild {
 public:
  process::Pid pid() const { return child_.pid(); }
  // Whether the child leads its own group (the teardown job holds).
  bool has_job() const { return job_; }
  // The exit code (128 + signal for a signal) when the child ended within
  // `timeout`, none while it runs, or the error of the wait.
  std::expected<std::optional<int>, platform::Error> wait(std::chrono::milliseconds timeout);
  // The forced tree kill; writes the incomplete-kill message, when there is
  // one, to standard error.
  void kill();

 private:
  friend std::expected<ServiceChild, platform::Error> spawn_service_in_job(
      const std::filesystem::path&, const std::vector<std::string>&,
      const std::vector<std::pair<std::string, std::string>>&, const std::vector<std::string>&,
      const std::optional<std::filesystem::path>&);
  friend std::optional<std::string> kill_service_tree(ServiceChild&);
  ServiceChild(process::Child child, bool job) : child_(std::move(child)), job_(job) {}

  process::Child child_;
  bool job_;
};

// Starts `program args` with the environment changed as asked and its output
// appended to `log` (created when missing). A child that cannot be let go
// is killed and the error is "could not resume the suspended child: <error>".
std::expected<ServiceChild, platform::Error> spawn_service_in_job(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_add, const std::vector<std::string>& env_remove,
    const std::optional<std::filesystem::path>& log);

// The forced tree kill without the printing: the incomplete-kill message,
// or none when the group went down (or there was none).
std::optional<std::string> kill_service_tree(ServiceChild& child);

}  // namespace kiv::daemon

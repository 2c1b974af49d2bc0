// Scenario helpers shared by the message-layer tests: a temporary home, perch
// records, a dead process id and a sender running beside the test thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "msg/listener.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "store/delivery/spool.hpp"

namespace kiv::test {

struct MsgHome {
  ScopedHome home;
  ScopedEnv no_session{"DAZ_SESSION_ID", std::nullopt};

  std::filesystem::path root() const { return perch::perch_root_dir(); }
  std::filesystem::path perch(std::string_view id) const { return *perch::perch_dir(id); }

  // Writes a record for `id` (status as given) held by this process.
  void record(std::string_view id, std::optional<std::string> status = std::nullopt) const {
    auto rec = info::new_info_json(std::string(id), "0", static_cast<std::uint32_t>(::getpid()), "s", "agent");
    rec.status = std::move(status);
    std::filesystem::create_directories(perch(id));
    ASSERT_TRUE(info::update_info_locked(perch(id), rec));
  }

  std::vector<spool::SpoolAuditRow> spool_rows(std::string_view id) const {
    auto rows = spool::audit_rows(perch(id));
    return rows ? *rows : std::vector<spool::SpoolAuditRow>{};
  }
};

// The id of a process that has ended and been reaped.
inline std::uint32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// Runs `send_to_ready_agent` on a thread of its own.
inline std::future<bool> send_async(std::string target, std::string sender, std::string body,
                                    std::filesystem::path root) {
  return std::async(std::launch::async, [=] { return listener::send_to_ready_agent(target, sender, body, root); });
}

}  // namespace kiv::test

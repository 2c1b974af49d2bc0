// The operating system's identifier of this computer.
//
// Read from /etc/machine-id, else /var/lib/dbus/machine-id (systemd and D-Bus
// keep the same value there). It is a secret-ish per-machine value: callers
// publish only a hash of it. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::machine {

// The files tried, in order.
const std::vector<std::filesystem::path>& machine_id_files();

// The first of `files` whose content, trimmed of surrounding white space, is
// not empty; none when no file gives one.
std::optional<std::string> read_machine_id_from(const std::vector<std::filesystem::path>& files);
std::optional<std::string> os_machine_id();

}  // namespace kiv::machine

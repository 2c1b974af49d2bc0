// The machine id: the name of the computer a node runs on, published in the
// node's own records.
//
// It is the SHA-256 of "kiv-machine-id:" and the raw id (trimmed), as 64
// lower-case hex digits, so every home on one computer gives the same id and
// the operating system's identifier itself is never published. The raw id is
// the system's machine id (/etc/machine-id, /var/lib/dbus/machine-id); only
// when that cannot be read does the home's "machine-id" file stand in, made
// once with an unpredictable value. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::machineid {

std::optional<std::string> machine_id();
// The system's machine identifier, trimmed; none when unreadable or blank.
std::optional<std::string> read_machine_guid();
// The home's machine-id file's trimmed content, made first when missing or
// blank; none when it cannot be stored.
std::optional<std::string> machine_id_file();
std::optional<std::string> machine_id_file_at(const std::filesystem::path& home);
std::string hash_machine_id(std::string_view raw);

// `machine_id` with the system identifier given and the file in `home`.
std::optional<std::string> machine_id_from(std::optional<std::string> guid, const std::filesystem::path& home);

}  // namespace kiv::machineid

#include "platform/machine.hpp"

#include "platform/fileio.hpp"

namespace kiv::machine {

const std::vector<std::filesystem::path>& machine_id_files() {
  static const std::vector<std::filesystem::path> files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::optional<std::string> read_machine_id_from(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    auto text = fileio::read_file(f);
    if (!text) continue;
    auto id = fileio::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> os_machine_id() { return read_machine_id_from(machine_id_files()); }

}  // namespace kiv::machine

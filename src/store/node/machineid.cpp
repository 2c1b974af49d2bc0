#include "store/node/machineid.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "platform/machine.hpp"
#include "proto/identity.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::machineid {

namespace fs = std::filesystem;

std::string hash_machine_id(std::string_view raw) {
  std::string input = "kiv-machine-id:" + std::string(utf8::trim(raw));
  auto digest = crypto::sha256(crypto::bytes_of(input));
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> read_machine_guid() { return machine::os_machine_id(); }

std::optional<std::string> machine_id_file_at(const fs::path& home) {
  fs::path file = home / "machine-id";
  if (auto text = fileio::read_file(file); text && docfile::valid_utf8(*text)) {
    std::string_view t = utf8::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  std::string value = identity::pubkey_hex(identity::verifying_key(identity::generate_signing_key()));
  (void)homedir::create_dirs(home);
  if (!atomic::write_atomic_synced(file, value)) return std::nullopt;
  return value;
}

std::optional<std::string> machine_id_file() { return machine_id_file_at(perch::home_dir()); }

std::optional<std::string> machine_id_from(std::optional<std::string> guid, const fs::path& home) {
  if (!guid) guid = machine_id_file_at(home);
  if (!guid) return std::nullopt;
  return hash_machine_id(*guid);
}

std::optional<std::string> machine_id() { return machine_id_from(read_machine_guid(), perch::home_dir()); }

}  // namespace kiv::machineid

#include "store/node/empower.hpp"

#include "platform/fileio.hpp"
#include "store/node/perch.hpp"

namespace kiv::empower {

std::expected<void, Error> remove_if_present(const std::filesystem::path& path) {
  auto r = fileio::remove_file(path);
  if (!r && r.error().is(ENOENT)) return {};
  return r;
}

std::expected<void, Error> load_empowerments_at(std::string_view session_id) {
  return remove_if_present(perch::empowerments_path(session_id));
}

std::string empowerment_line(std::string_view subnet) {
  return "empowered for " + std::string(subnet) +
         " via admin bring-up \xE2\x80\x94 this seat may set that subnet's control-surface modes until the session "
         "ends or the controller detaches";
}

}  // namespace kiv::empower

#include "platform/error.hpp"

#include <cstring>

namespace kiv::platform {

std::string Error::text() const {
  if (context.empty()) return reason;
  return context + ": " + reason;
}

Error sys_error(std::string context, int err) {
  return Error{std::move(context), err, std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"};
}

Error plain_error(std::string context, std::string reason) {
  return Error{std::move(context), 0, std::move(reason)};
}

}  // namespace kiv::platform

#include "daemon/broker/session.hpp"

namespace kiv::broker {

std::shared_ptr<ResumeRecord> ResumeRecords::get(std::string_view endpoint) {
  std::lock_guard lock(mu_);
  auto it = records_.find(endpoint);
  if (it == records_.end()) it = records_.emplace(std::string(endpoint), std::make_shared<ResumeRecord>()).first;
  return it->second;
}

}  // namespace kiv::broker

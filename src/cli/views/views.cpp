#include <string>
#include <string_view>

#include "cli/views/messaging.hpp"
#include "cli/views/network.hpp"
#include "store/trust/grants.hpp"
#include "store/delivery/notif.hpp"

namespace kiv::cli {

NotifJson notif_json(const notif::NotifRow& row) {
  std::string state = row.dismissed     ? "dismissed"
                      : row.seen.empty() ? "fresh"
                                         : "seen:" + std::to_string(row.seen.size());
  const std::string_view body = row.body;
  return NotifJson{.notif_id = row.notif_id,
                   .subnet = row.subnet,
                   .kind = row.kind,
                   .state = std::move(state),
                   .from_id = row.from_id,
                   .head = std::string(body.substr(0, body.find('\n')))};
}

GrantJson grant_json(const grants::GrantRow& row) {
  return GrantJson{.capability = row.capability, .agent = row.agent, .node = row.node, .qualifier = row.qualifier};
}

}  // namespace kiv::cli

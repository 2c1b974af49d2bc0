// The notification feed that the peer pump sends a subnet's other nodes.
//
// The feed is every notification of one subnet that concerns the whole
// subnet (scope "subnet"), dismissed, seen and expired ones included, oldest
// first (created_ms, then notif_id), one `NotifRecord` line each. Rows of
// scope "node" stay on this node. The connection is used by the calling
// thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/delivery/notif.hpp"

namespace kiv::notifsync {

// The feed text of `subnet` from the notification database; empty when there
// is nothing to send. A database failure is returned as it is.
std::expected<std::string, notif::Error> subnet_feed(sqlite3* conn, std::string_view subnet);

}  // namespace kiv::notifsync

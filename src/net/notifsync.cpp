#include "net/notifsync.hpp"

#include "net/notifmsg.hpp"

namespace kiv::notifsync {

std::expected<std::string, notif::Error> subnet_feed(sqlite3* conn, std::string_view subnet) {
  auto rows = notif::list_for_subnet(conn, subnet);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::string feed;
  for (notif::NotifRow& row : *rows) {
    if (row.scope == notif::NotifScope::Node) continue;
    feed += ndjson::write_notif_record(notifmsg::NotifRecord{std::move(row)});
  }
  return feed;
}

}  // namespace kiv::notifsync

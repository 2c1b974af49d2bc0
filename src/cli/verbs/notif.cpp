#include "cli/verbs/notif.hpp"

#include <string>
#include <vector>

#include "base/out.hpp"
#include "cli/views/messaging.hpp"
#include "cli/views/print.hpp"
#include "store/delivery/notif.hpp"
#include "store/node/subnet.hpp"

namespace kiv::cli {

namespace {

int store_fail(const notif::Error& e) {
  out::eprintln("NOTIF_STORE_FAIL: " + e.text());
  return 1;
}

}  // namespace

int cmd_notif_list(std::optional<std::string_view> subnet, bool json) {
  auto db = notif::open_notifs();
  if (!db) return store_fail(db.error());
  std::vector<std::string> subnets;
  if (subnet) {
    subnets.emplace_back(*subnet);
  } else {
    for (const auto& record : subnet::load_subnet_store().subnets) subnets.push_back(record.name);
  }
  NotifListJson list;
  for (const auto& name : subnets) {
    auto rows = notif::list_for_subnet(db->get(), name);
    if (!rows) return store_fail(rows.error());
    for (const auto& row : *rows) list.notifs.push_back(notif_json(row));
  }
  if (json) return print_json(list);
  for (const auto& n : list.notifs) {
    out::println(n.notif_id + "\t" + n.subnet + "\t" + n.state + "\t" + n.from_id + "\t" + n.head);
  }
  out::eprintln("NOTIFS:" + std::to_string(list.notifs.size()));
  return 0;
}

int cmd_notif_dismiss(std::string_view notif_id) {
  auto db = notif::open_notifs();
  if (!db) return store_fail(db.error());
  const std::string id(notif_id);
  auto changed = notif::dismiss_notif(db->get(), id);
  if (!changed) {
    out::eprintln("DISMISS_FAIL:" + id + ": " + changed.error().text());
    return 1;
  }
  if (!*changed) {
    out::eprintln("UNKNOWN_OR_DISMISSED:" + id);
    return 1;
  }
  out::println("DISMISSED:" + id);
  return 0;
}

int notif_list_entry(const Invocation& inv) { return cmd_notif_list(inv.here.text("subnet"), inv.json); }

int notif_dismiss_entry(const Invocation& inv) { return cmd_notif_dismiss(inv.here.text("notif_id").value_or("")); }

}  // namespace kiv::cli

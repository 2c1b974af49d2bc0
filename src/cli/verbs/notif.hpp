// `kiv notif list` and `kiv notif dismiss`: the node's notifications in
// `notifs.db`, read and acknowledged directly, without the daemon.
//
// The list prints one tab-separated line per notification (id, subnet, state,
// sender, head) and "NOTIFS:<count>" on standard error, or with `--json` a
// `NotifListJson`. Dismissal latches: a second dismissal of one id, like an
// unknown id, is "UNKNOWN_OR_DISMISSED:<id>" with exit code 1.
#pragma once

#include <optional>
#include <string_view>

#include "cli/dispatch.hpp"

namespace kiv::cli {

// One subnet (taken as given), or every subnet of the node's subnet store.
int cmd_notif_list(std::optional<std::string_view> subnet, bool json);
int cmd_notif_dismiss(std::string_view notif_id);

// The grammar's handlers.
int notif_list_entry(const Invocation& inv);
int notif_dismiss_entry(const Invocation& inv);

}  // namespace kiv::cli

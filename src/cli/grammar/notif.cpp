// The `notif` group: listing and dismissing notifications.
#include "cli/grammar/grammar.hpp"
#include "cli/verbs/notif.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kListArgs[] = {
    opt("subnet", "Limit to one subnet"),
};

constexpr ArgSpec kDismissArgs[] = {
    pos("notif_id", "The notif id (as shown by `kiv notif list`)").req(),
};

constexpr CommandSpec kNotifSubs[] = {
    cmd("list", "List notifications (all member subnets, or one)").with(kListArgs).reads(notif_list_entry),
    cmd("dismiss", "Dismiss (ack) a notification by id — latches, replicates subnet-wide")
        .with(kDismissArgs)
        .runs(notif_dismiss_entry),
};

}  // namespace

constexpr CommandSpec kNotifCommand =
    cmd("notif", "Inspect and acknowledge notifications")
        .full("Inspect and acknowledge notifications.\n\n"
              "Dismissal is the explicit ack — it latches and replicates subnet-wide.")
        .required_subs(kNotifSubs);

}  // namespace kiv::cli

// The `update` command: the bare composite update, `apply`, `fetch` and
// `adapters`. Its own flags and its subcommands exclude each other.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kUpdateArgs[] = {
    flag("core_only", "Update the core binary only — skip the adapters leg of the bare composite").short_('c'),
    flag("restart",
         "The full-cycle form: fetch, update adapters, then finish by restarting the daemon onto the new version "
         "(`update apply --finish`) as the final step — so the whole node, coordinator and live agents, runs the new "
         "version when it returns. The restart bounces hosted sessions (they come back automatically)"),
};
constexpr ArgSpec kApplyArgs[] = {
    flag("finish",
         "Finish onto the new version in one step: install it, then restart the daemon so both the coordinator and "
         "every live agent run the new version. Hosted sessions come back automatically — no manual restart. Without "
         "this flag, install alone leaves the running daemon on the previous version until you restart it yourself"),
};
constexpr ArgSpec kFetchArgs[] = {
    opt("channel",
        "Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the node's pinned "
        "channel"),
    opt("tag", "Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
    flag("apply",
         "Fetch then install in one step — apply the staged update even if the latest was already downloaded. The "
         "one-shot \"get me to the latest\""),
};
constexpr ArgSpec kAdaptersArgs[] = {
    pos("names",
        "Adapters to update, comma-separated (e.g. `claude-kiv,other`). Omit to sweep every release-shipped adapter"),
};

constexpr CommandSpec kUpdateSubs[] = {
    cmd("apply", "Apply the staged, verified self-update now").with(kApplyArgs).runs(nullptr, DaemonUse::Start),
    cmd("fetch",
        "Fetch the latest signed release from the GitHub origin and stage it (then `kiv update apply`). Bootstraps a "
        "node with no peer to pull from")
        .with(kFetchArgs)
        .runs(nullptr),
    cmd("adapters",
        "Update release-shipped adapters (an alias of `kiv adapter update`, which also stays). With no names, every "
        "release-shipped adapter is swept; with names (comma-separated), exactly those. Names are validated before "
        "anything updates, one adapter's failure never stops the rest, and a summary line reports each outcome")
        .with(kAdaptersArgs)
        .runs(nullptr),
};

}  // namespace

constexpr CommandSpec kUpdateCommand =
    cmd("update", "Self-update: bare `kiv update` brings the whole node current")
        .full("Self-update: bare `kiv update` brings the whole node current.\n\n"
              "The bare form fetches + installs the latest core release, then updates every release-shipped adapter — "
              "one command. The invoking session survives it: installing cycles only the daemon's coordinator "
              "process, never the hosted terminals. `apply` is the explicit ack named by the update-consent "
              "notification; it re-verifies the staged release before touching the live daemon.")
        .with(kUpdateArgs)
        .optional_subs(kUpdateSubs)
        .subs_declared_first()
        .exclusive_args()
        .runs(nullptr, DaemonUse::Start);

}  // namespace kiv::cli

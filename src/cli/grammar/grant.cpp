// The `grant` group: the node's consent grant store.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kAddArgs[] = {
    pos("capability", "The gated capability id (e.g. spawn-shell, owner-shutdown)").req(),
    pos("agent", "The subject agent (endpoint id)").req(),
    opt("qualifier",
        "Narrower target within the node (e.g. the shell-adapter name for spawn-shell). Omitted = the node-wide "
        "row; the two never match each other"),
};
constexpr ArgSpec kRevokeArgs[] = {pos("capability").req(), pos("agent").req(), opt("qualifier")};
constexpr ArgSpec kListArgs[] = {pos("agent")};

constexpr CommandSpec kGrantSubs[] = {
    cmd("add",
        "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved deferred capability "
        "ids (remote-exec, instantiate-anywhere) — their gate refuses unconditionally, so a row would only be a "
        "footgun-in-waiting")
        .with(kAddArgs),
    cmd("revoke",
        "Remove the exact grant row. Never widens or narrows neighbours: only the named (capability, agent, "
        "qualifier) tuple goes")
        .with(kRevokeArgs),
    cmd("list", "List grant rows (all, or one agent's)").with(kListArgs),
};

}  // namespace

constexpr CommandSpec kGrantCommand =
    cmd("grant", "Consent grant store: gated capabilities held on this node")
        .full("Consent grant store: gated capabilities held on this node.\n\n"
              "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates interactively; "
              "`add` is the durable allow-always answer.")
        .required_subs(kGrantSubs)
        .runs(nullptr);

}  // namespace kiv::cli

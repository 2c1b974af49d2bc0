// The `node` command (visible alias `daemon`): the per-machine daemon.
#include "cli/grammar/grammar.hpp"
#include "cli/verbs/brain.hpp"
#include "cli/verbs/node.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kRunArgs[] = {
    flag("detached",
         "Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every rung so the broker "
         "FreeConsole()s its own console at startup (the WMI/schtasks `start /b` rungs otherwise allocate a conhost "
         "window). Absent on a human-typed `kiv daemon run` → foreground console preserved")
        .hide(),
};
constexpr ArgSpec kStopArgs[] = {
    flag("force",
         "Stop even when the daemon hosts live sessions (which the stop kills). Without it, a daemon with live hosted "
         "sessions refuses and names them"),
};
constexpr ArgSpec kBrainArgs[] = {
    opt("generation", "Broker-owned generation counter for this brain instance (KH-2.4)").kind_(Kind::U64).def("0"),
    opt("start_reason",
        "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an unknown value defaults "
        "to `cold`)")
        .def("cold"),
};

constexpr CommandSpec kNodeSubs[] = {
    cmd("run",
        "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until signalled (the "
        "service unit's ExecStart, or manual debugging). Never detaches; for a background daemon use `start`")
        .with(kRunArgs)
        .runs(node_run_verb),
    cmd("start",
        "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS service is driven via "
        "its manager, else a detached daemon is spawned. Non-blocking. Also LIFTS a standing operator stop — this is "
        "how a stopped daemon comes back")
        .runs(node_start_verb),
    cmd("stop",
        "Stop the daemon (service-aware: a managed service is stopped via its manager so it does not "
        "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live sessions (they would "
        "be killed) — pass --force to stop anyway. The stop sticks: implicit auto-start (the `kiv api` anchor that "
        "every harness hook shares) declines to bring the daemon back and prints \"daemon stopped by operator — kiv "
        "node start to resume\" until the operator runs `kiv node start` (or an update applies and restarts it)")
        .with(kStopArgs)
        .runs(node_stop_verb),
    cmd("status", "Node status: daemon state, member subnets, local endpoints (the bare `kiv node` view)")
        .reads(node_status_verb, DaemonUse::Running),
    cmd("access",
        "Node-tier access roster: the entities this node's node-scope rules name, the machine's own mode, and the "
        "captured subnet modes — the tier every hosted endpoint falls through to. Per-endpoint rosters live on "
        "`kiv endpoint access`")
        .optional_subs(kNodeAccessActions)
        .reads(nullptr),
    cmd("refresh",
        "Restart the daemon's coordinator process in place — no binary change, no stop/start. Hosted terminals and "
        "the network layer keep running untouched; only the coordinator cycles. The recovery verb for a stuck "
        "coordinator (e.g. endpoint bringup wedged) that previously needed a full `daemon stop`/`start` killing "
        "every hosted session")
        .runs(nullptr, DaemonUse::Running),
    cmd("brain",
        "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises this; it "
        "connects to the broker over the local IPC, signals ready, and idles. Not for direct user invocation")
        .full("Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises this; it "
              "connects to the broker over the local IPC, signals ready, and idles. Not for direct user "
              "invocation.\n\n"
              "The broker stamps `--generation` and `--start-reason` at spawn; both are defaulted so that a broker "
              "which spawns the brain with the bare old command line still parses (generation 0, `cold`).")
        .with(kBrainArgs)
        .hide()
        .runs(node_brain_verb),
};

}  // namespace

constexpr CommandSpec kNodeCommand =
    cmd("node", "The per-machine supervisor: run, stop, or status")
        .full("The per-machine supervisor: run, stop, or status.\n\n"
              "Bare `kiv node` renders the node status view — daemon state, member subnets, local endpoints (M8 "
              "decision 25).\n\n"
              "`kiv daemon` is the deprecated alias of this command; prefer `kiv node`. Both spellings parse to the "
              "identical command, subcommand for subcommand. The alias is not scheduled for removal: installed OS "
              "service units and scheduled-task rungs on every deployed machine already carry `kiv daemon run`, and "
              "renaming the verb does not rewrite them, so removal is blocked on an install-artifact migration.")
        .optional_subs(kNodeSubs)
        .visible_alias("daemon")
        .reads(node_status_verb, DaemonUse::Running);

}  // namespace kiv::cli

// The `endpoint` group: every per-endpoint verb, with the nested groups of
// `access` (the access-rule actions), `description`, `monic` and `trust-warning`.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr std::string_view kPeerIdHelp = "The endpoint id (qualified `id@node` reaches a paired peer)";
constexpr std::string_view kMindOwnerHelp = "Whose mind to write in (auto-detected from the session if omitted)";

constexpr ArgSpec kListArgs[] = {
    opt("subnet", "Limit the subnet view to one subnet"),
    flag("detail", "Add each endpoint's description blurb to the rows"),
    flag("show_all", "Also show suspended (resting) endpoints, which are hidden by default"),
    flag("workers",
         "Also show worker perches, which are hidden by default (they are process-local machinery under a parent "
         "agent, not standalone endpoints)"),
};
constexpr ArgSpec kCreateArgs[] = {
    pos("new_id", "The new endpoint's id (charset: alphanumeric, `-`, `_`)").req(),
    opt("subnet",
        "Home this endpoint to a named subnet. Required on a node that holds more than one subnet (the anchor is "
        "assigned at creation and is permanent); the sole subnet is used automatically when there is one"),
    opt("adapter",
        "The harness adapter to host: `<adapter>[:profile]` (must be a registered `kind=\"harness\"` adapter on this "
        "node). Omit on a node that has exactly one registered harness adapter"),
    opt("cwd", "The project folder the harness runs in (defaults to the directory this command is run from)")
        .value("DIR"),
};
constexpr ArgSpec kStartArgs[] = {
    pos("id", "The endpoint id to start a new session on").req(),
    opt("adapter",
        "Run this session under a different harness adapter, and remember it as the endpoint's adapter from now on"),
    opt("cwd", "Run this session in a different project folder, and remember it as the endpoint's folder from now on")
        .value("DIR"),
};
constexpr ArgSpec kResumeArgs[] = {pos("id", "The endpoint id whose latest session to resume").req()};
constexpr ArgSpec kAutoStartArgs[] = {
    pos("id", "The endpoint id to auto-start").req(),
    flag("off", "Stop auto-starting this endpoint (remove its startup default)"),
};
constexpr ArgSpec kForkArgs[] = {
    pos("src", "The source endpoint (qualified `id@node` forks one a paired peer holds)").req(),
    pos("new_id", "The fork's id (must differ from the source on the same node)").req(),
    opt("subnet", "The fork's anchor subnet — the target (must be a member)").req(),
    flag("delete_source", "Delete the source endpoint (perch + tracked mind) after the copy"),
};
constexpr ArgSpec kPeerIdArgs[] = {pos("id", kPeerIdHelp).req()};
constexpr ArgSpec kShutdownArgs[] = {pos("id", "The endpoint id (defaults to the session's own perch)")};
constexpr ArgSpec kStopArgs[] = {pos("id", "Perch id to stop").req()};
constexpr ArgSpec kRenameArgs[] = {
    pos("old_id", "The endpoint's current (bare) id").req(),
    pos("new_id", "The new (bare) id — charset-validated; `:`/`@` are reserved").req(),
};
constexpr ArgSpec kGcArgs[] = {
    flag("reap",
         "Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, non-empty, no write "
         "in flight, no held child, no refused ancestor). Everything else is still only reported. The census itself "
         "prints identically with and without this flag"),
};
constexpr ArgSpec kPurgeArgs[] = {
    pos("id", "The endpoint id to remove").req(),
    flag("yes", "Skip the interactive confirmation (for scripts / CI)"),
    flag("force", "Stop the endpoint first if it is online, then purge"),
};
constexpr ArgSpec kDigestArgs[] = {
    pos("id",
        "The endpoint id to read. Accepts a qualified `[subnet:]id@node` address to read an endpoint on another "
        "machine — that node projects and answers, so you see exactly what someone standing on it would. Works with "
        "`--last` and `--after`; an address that resolves to this machine is answered locally")
        .req(),
    flag("follow", "Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)")
        .full("Stream live changes instead of a one-shot snapshot (Ctrl-C to stop).\n\n"
              "There is no live stream across machines: an endpoint on another node is tracked by polling the "
              "snapshot with `--after <seq>`."),
    opt("last", "Show the last N turns instead of the default window (`--last 1` is the latest turn — the turn-end "
                "output)")
        .kind_(Kind::U64),
    opt("after",
        "Cursor: show only entries newer than this seq (the authoritative dedup key from a prior pull). If the seq "
        "predates the window, the full window is returned with a predates signal")
        .kind_(Kind::U64),
};
constexpr ArgSpec kAccessArgs[] = {
    pos("endpoint", "Scope the roster to one target endpoint"),
    opt("endpoint_rules", "Drill down: the rules naming this sender endpoint").value("ID"),
    opt("node_rules", "Drill down: the rules naming this origin node (pubkey hex)")
        .value("NODE")
        .conflicts_with("endpoint_rules"),
    opt("subnet_rules", "Drill down: the rules naming this subnet")
        .value("SUBNET")
        .conflicts_with("endpoint_rules node_rules"),
};
constexpr ArgSpec kEngineRoomArgs[] = {
    pos("subnet", "The engine room's anchor subnet (already joined on this node)").req(),
    opt("adapter", "The harness adapter to bind (already registered on this node)").req(),
};
constexpr ArgSpec kRoleArgs[] = {
    opt("id", "Which local endpoint (auto-detected from the session if omitted)"),
    opt("overwrite", "Replace the role with the contents of <file> (the only writer)").path(),
};

// `endpoint description <action>`
constexpr ArgSpec kDescriptionSetArgs[] = {
    pos("text", "The blurb text (\"\" clears)").req(),
    opt("id", "Which local endpoint (auto-detected from the session if omitted)"),
};
constexpr ArgSpec kDescriptionShowArgs[] = {pos("id", "The local endpoint id (auto-detected if omitted)")};
constexpr CommandSpec kDescriptionSubs[] = {
    cmd("set",
        "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it back to the "
        "node-config seed)")
        .with(kDescriptionSetArgs),
    cmd("show", "Show a local endpoint's authored blurb (the bare `description` view)").with(kDescriptionShowArgs),
};

// `endpoint trust-warning <action>`
constexpr ArgSpec kTrustShowArgs[] = {opt("owner", "Whose warning to show (auto-detected from the session if omitted)")};
constexpr ArgSpec kTrustSetArgs[] = {
    pos("text", "The advisory to give instead of the default").req(),
    opt("owner", "Whose warning to change (auto-detected from the session if omitted)"),
};
constexpr ArgSpec kTrustResetArgs[] = {
    opt("owner", "Whose warning to restore (auto-detected from the session if omitted)"),
};
constexpr CommandSpec kTrustWarningSubs[] = {
    cmd("show", "Show the warning this endpoint would be given, as it would read")
        .full("Show the warning this endpoint would be given, as it would read.\n\n"
              "Never gated: what an agent is told about strangers is exactly the thing worth being able to audit, "
              "whoever is asking.")
        .with(kTrustShowArgs),
    cmd("set", "Replace the advisory with your own text (needs an elevated process)")
        .full("Replace the advisory with your own text (needs an elevated process).\n\n"
              "The text takes the place of the advice paragraph only; the lines naming who reached the endpoint, "
              "saying that no note is held about them and saying how to classify them are always written by the "
              "system, so an override can never hide who is knocking.")
        .with(kTrustSetArgs),
    cmd("reset", "Withdraw the custom advisory, restoring the default (needs elevation)").with(kTrustResetArgs),
};

// `endpoint monic <action>`
constexpr ArgSpec kMonicListArgs[] = {opt("owner", "Whose monics to list (auto-detected from the session if omitted)")};
constexpr ArgSpec kMonicAddArgs[] = {
    opt("target", "The id of the monic to write").unless("batch"),
    opt("triggers",
        "The trigger set: a JSON array of matchers, e.g. `[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern "
        "is a case-insensitive substring unless you add `\"regex\":true`")
        .unless("batch"),
    flag("batch",
         "Read several whole monics from stdin as a JSON array instead of one body. Each element carries its own id, "
         "triggers and text")
        .conflicts_with("target triggers"),
    opt("owner", kMindOwnerHelp),
};
constexpr ArgSpec kMonicUpdateArgs[] = {
    opt("target", "The id of the monic to replace").unless("batch"),
    opt("triggers",
        "The new trigger set: a JSON array of matchers, e.g. `[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A "
        "pattern is a case-insensitive substring unless you add `\"regex\":true`")
        .unless("batch"),
    flag("batch",
         "Read several whole monics from stdin as a JSON array instead of one body. Each element carries its own id, "
         "triggers and text")
        .conflicts_with("target triggers"),
    opt("owner", kMindOwnerHelp),
};
constexpr ArgSpec kMonicRemoveArgs[] = {
    opt("target", "The id of the monic to withdraw").req(),
    opt("owner", kMindOwnerHelp),
};
constexpr ArgSpec kMonicCloneArgs[] = {
    opt("target", "The one monic id to copy (omit with --all)").unless("all"),
    flag("all", "Copy every monic the source holds").conflicts_with("target"),
    opt("from", "The endpoint to copy FROM").req(),
    opt("to", "The endpoint to copy INTO (auto-detected from the session if omitted)"),
    flag("overwrite", "Replace destination records instead of keeping them"),
};
constexpr CommandSpec kMonicSubs[] = {
    cmd("list", "List the monics this endpoint holds (the bare `monic` view)")
        .full("List the monics this endpoint holds (the bare `monic` view).\n\n"
              "A record that is present but unreadable is listed under its own id and marked unreadable: the delivery "
              "edge treats it as never matching, and this view is where it stays findable and fixable.")
        .with(kMonicListArgs),
    cmd("add", "Write a monic this endpoint does not hold yet")
        .full("Write a monic this endpoint does not hold yet.\n\n"
              "The body is read from stdin. Refuses when the id is taken — replacing is `update`, so a mistyped id or "
              "a re-run script cannot quietly change a monic. `--batch` writes several from one stdin payload.")
        .with(kMonicAddArgs),
    cmd("update", "Replace a monic this endpoint holds")
        .full("Replace a monic this endpoint holds.\n\n"
              "The body is read from stdin. Refuses when there is no monic under that id — a first one is `add`. A "
              "monic is stated whole, so an update replaces the record rather than amending it. `--batch` replaces "
              "several.")
        .with(kMonicUpdateArgs),
    cmd("remove", "Withdraw a monic this endpoint holds")
        .full("Withdraw a monic this endpoint holds.\n\nRemoving one that was never there is not an error.")
        .with(kMonicRemoveArgs),
    cmd("clone", "Copy monics from another endpoint's mind into this one")
        .full("Copy monics from another endpoint's mind into this one.\n\n"
              "Name one monic id or `--all`. A record the destination already holds stays and is reported, never "
              "silently replaced, unless `--overwrite`; copies are marked as inherited so the destination can tell "
              "its own monics from the ones it was given.")
        .with(kMonicCloneArgs),
};

constexpr CommandSpec kEndpointSubs[] = {
    cmd("list", "Merged endpoint listing (the bare `kiv endpoint` view)")
        .full("Merged endpoint listing (the bare `kiv endpoint` view).\n\n"
              "Every member subnet's endpoints grouped by subnet, this session's own endpoint pinned at the top, and "
              "this node's local perches merged in, so that an endpoint that has just come online and is not yet "
              "advertised still shows (`kiv whoami` is a thin alias of this view and must see its own perch). "
              "`--subnet` filters the subnet view; `--detail` adds each endpoint's description blurb.")
        .with(kListArgs)
        .reads(nullptr, DaemonUse::Running),
    cmd("create", "Create a NEW endpoint and bring its first session up")
        .full("Create a NEW endpoint and bring its first session up.\n\n"
              "The only way an endpoint is minted. The adapter and working directory recorded here become the "
              "endpoint's session defaults for every later `start`. The anchor subnet is assigned here and is "
              "permanent (the cross-subnet move is `fork`). An id that already exists is refused; use `start` or "
              "`kiv go <id>` for it.")
        .with(kCreateArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("start", "Start a NEW session on an endpoint that already exists")
        .full("Start a NEW session on an endpoint that already exists.\n\n"
              "Lands on the endpoint's most recent adapter in its most recent project folder, never on the current "
              "directory. `--adapter` and `--cwd` override this run and become the new remembered defaults. An id "
              "that does not exist is refused rather than minted. Siblings: `resume`, `wake` and `kiv go <id>`.")
        .with(kStartArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("resume", "Resume an endpoint's LATEST session")
        .full("Resume an endpoint's LATEST session.\n\n"
              "Brings the endpoint back on the last session it recorded, in the project folder that session ran in; "
              "an endpoint that never recorded a session has nothing to resume. Siblings: `start`, `wake` and "
              "`kiv go <id>`.")
        .with(kResumeArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("auto-start", "Replay this endpoint at every daemon start")
        .full("Replay this endpoint at every daemon start.\n\n"
              "Records a startup default: the daemon brings the endpoint up (a fresh session on its remembered "
              "adapter and folder) every time it starts, until `--off`. One entry per endpoint id; setting it again "
              "replaces the prior entry. An endpoint that fails to come up logs the failure and never blocks the "
              "daemon.")
        .with(kAutoStartArgs)
        .runs(nullptr),
    cmd("fork", "Fork an endpoint into another subnet as a NEW identity")
        .full("Fork an endpoint into another subnet as a NEW identity.\n\n"
              "Anchor subnets are immutable; fork is the cross-subnet move, never a re-home. The fork is seeded with "
              "a one-time copy of the source's mind (live and project tiers, monics included) and the two diverge at "
              "once. The source is untouched unless `--delete-source`. A source named `id@node` is forked by the node "
              "that holds it, which needs the source's owner to admit the caller for both FORK and DISCOVER; "
              "`--delete-source` is local only, and asking for it across nodes is refused rather than downgraded to "
              "a copy.")
        .with(kForkArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("suspend", "Rest an endpoint cold (the suspend edge)")
        .full("Rest an endpoint cold (the suspend edge).\n\n"
              "The suspend edge of the resting state machine, from dormant or straight from active (then the final "
              "context save still fires first); accepts `id@node` for an instance on a paired peer.")
        .with(kPeerIdArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("wake", "Wake a resting endpoint in place")
        .full("Wake a resting endpoint in place.\n\n"
              "Re-activates the existing seat without a fresh spawn, resurfaces undismissed notifications and asks "
              "trusted peers for an immediate context freshness pull; accepts `id@node`. Siblings: `start` and "
              "`resume`.")
        .with(kPeerIdArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("shutdown", "Gracefully shut down an agent's own endpoint")
        .full("Gracefully shut down an agent's own endpoint.\n\n"
              "The final context save fires and persistent shells cascade offline first; the session is then ended "
              "and the endpoint reports suspended. The preferred way to stop an endpoint; `stop` is the escalation "
              "for a session that no longer responds.")
        .with(kShutdownArgs)
        .runs(nullptr, DaemonUse::Running),
    cmd("stop", "Stop an endpoint outright (spool and history preserved)")
        .full("Stop an endpoint outright (spool and history preserved).\n\n"
              "Ends the session without waiting for it to respond, the way out of a hung session; no final context "
              "save is taken; spool and history remain and the endpoint can be started again.")
        .with(kStopArgs)
        .runs(nullptr, DaemonUse::Running),
    cmd("rename", "Rename an endpoint's logical id across its on-disk state")
        .full("Rename an endpoint's logical id across its on-disk state.\n\n"
              "The change ripples everywhere the id occurs: the perch directory, its nested companion and worker "
              "perches and every record naming it. Refused while the perch is live.")
        .with(kRenameArgs)
        .runs(nullptr),
    cmd("gc", "Census the perch tree for perch directories that outlived their endpoint")
        .full("Census the perch tree for perch directories that outlived their endpoint.\n\n"
              "Reports by default and deletes nothing. A perch directory is residue only when it has no `info.json`; "
              "age and last-touched times are never consulted. A recordless directory that holds a spool, and an "
              "empty one (what a bring-up owns mid-create), are refused permanently and reported by path with the "
              "manual remedy; a refused directory shields everything beneath it. `--reap` removes exactly the rest.")
        .with(kGcArgs)
        .runs(nullptr),
    cmd("purge", "Permanently remove an endpoint and every record keyed on it")
        .full("Permanently remove an endpoint and every record keyed on it.\n\n"
              "Deletes the perch tree (with nested companion and worker perches and shells), the registry address, "
              "the endpoint's context branches and its node-local trust rows. Local only; refused while the endpoint "
              "is online unless `--force` (stop, then purge); irreversible; confirms interactively unless `--yes`.")
        .with(kPurgeArgs)
        .runs(nullptr),
    cmd("digest", "Show a session's live activity buffer (session digest)")
        .full("Show a session's live activity buffer (session digest).\n\n"
              "The at-a-glance view of what the agent is doing now, a projection of the endpoint's normalised "
              "session logs: a snapshot, or with `--follow` the delta stream. The snapshot can read an endpoint on "
              "another machine; `--follow` is limited to this one.")
        .with(kDigestArgs)
        .reads(nullptr),
    cmd("access", "Access rules and posture, roster-first")
        .full("Access rules and posture, roster-first.\n\n"
              "Bare `access` lists each ruled endpoint's access entities (the subnets, nodes and endpoints its rules "
              "name, grouped by type, each with its rule count and, for a subnet or this machine, its mode); naming "
              "an endpoint scopes the roster to it; the granular rule list is shown only per named entity through "
              "the drill-down options; rules are node-sovereign (another node's rules are viewed on that node); "
              "`allow`, `revoke` and `open` edit.")
        .with(kAccessArgs)
        .optional_subs(kEndpointAccessActions)
        .reads(nullptr),
    cmd("engine-room", "Create or reset this node's engine-room record (the ceremony)")
        .full("Create or reset this node's engine-room record (the ceremony).\n\n"
              "Binds the engine room's anchor subnet and harness adapter, the only path that can set either. "
              "Creating a first record needs no elevation (the unelevated window closes at the first run); resetting "
              "an existing record must run elevated. Never runnable from an agent session. The subnet must already "
              "be joined and the adapter registered.")
        .with(kEngineRoomArgs)
        .runs(nullptr),
    cmd("description", "The endpoint's service-description blurb (ex-`resources`)")
        .full("The endpoint's service-description blurb (ex-`resources`).\n\n"
              "Bare `description` shows the caller's own blurb; `set` authors it; the cross-node projection over "
              "every visible endpoint is `endpoint list --detail`.")
        .optional_subs(kDescriptionSubs)
        .runs(nullptr),
    cmd("role",
        "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
        "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at start-transition "
        "context injection. Bare `role` prints the current role; `--overwrite <file>` replaces it from a file. This "
        "is the **sole writer** of the role — no automated path (reconcile / echo-commune / signoff) ever mutates "
        "it")
        .with(kRoleArgs)
        .runs(nullptr),
    cmd("monic", "Reactionary strings which reveal helpful context when detected in this endpoint's session")
        .full("Reactionary strings which reveal helpful context when detected in this endpoint's session.\n\n"
              "A monic is a set of triggers plus a body; when something in the session matches a trigger the body is "
              "revealed. Triggers can watch a message's sender, its content or a custom payload; monics live in the "
              "agent's own mind and travel with it. Bare `monic` lists them.")
        .optional_subs(kMonicSubs)
        .runs(nullptr),
    cmd("trust-warning",
        "A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs with a "
        "matching monic omit the trust warning")
        .full("A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs with a "
              "matching monic omit the trust warning.\n\n"
              "When a peer gets through an access rule and this endpoint holds no monic whose sender trigger matches "
              "it, a system-authored warning is delivered alongside the peer's message; this verb shows that text "
              "and, with elevation, replaces its advisory part. Bare `trust-warning` shows it.")
        .optional_subs(kTrustWarningSubs)
        .runs(nullptr),
};

}  // namespace

constexpr CommandSpec kEndpointCommand =
    cmd("endpoint", "Endpoint operations: list, lifecycle, fork, digest, access")
        .full("Endpoint operations: list, lifecycle, fork, digest, access.\n\n"
              "The noun home for per-endpoint verbs (M8 decision 1). Bare `kiv endpoint` renders the merged listing — "
              "every member subnet's endpoints grouped by subnet, this session's own endpoint pinned distinctly at "
              "the top.")
        .optional_subs(kEndpointSubs)
        .reads(nullptr, DaemonUse::Running);

}  // namespace kiv::cli

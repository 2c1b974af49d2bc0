// The `api` command: the hook verbs that harness adapters call, in their
// fixed order, with the options of `api` itself before the verb.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr std::string_view kCallerHelp = "The calling endpoint id";
constexpr std::string_view kLinkHelp = "Shell link token (the per-link credential from launch)";
constexpr std::string_view kShellIdHelp = "The shell instance id (must match the link token's instance)";

// The proof of association that every mutating verb accepts (`AuthFlags`).
constexpr ArgSpec kToken = opt("token", "Capability token proving association to the target perch");
constexpr ArgSpec kSessionId = opt("session_id", "Session id proving association (matches the perch's info.json)");

constexpr ArgSpec kId = pos("id").req();
constexpr ArgSpec kIdAuth[] = {kId, kToken, kSessionId};

constexpr ArgSpec kSeedArgs[] = {
    opt("pid").kind_(Kind::U32).req(),
    opt("session_id").req(),
};
constexpr ArgSpec kListenArgs[] = {
    kId,
    opt("parent_pid", "Override the parent-pid anchor (defaults to the self-discovered PPID)").kind_(Kind::U32),
    flag("once", "Drain backlog + one receive cycle, then exit (testability)"),
    opt("subnet",
        "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is assigned at creation, "
        "never guessed)"),
    opt("session_id",
        "Bind from this session id when the ephemeral seed is gone (a session going live late, or after a daemon "
        "restart). With no live seed and no session id, listen refuses (NO_SEED)"),
};
constexpr ArgSpec kBindArgs[] = {
    kId,
    opt("bind_session", "The session id discovered post-spawn, written into the perch record")
        .as("set-session-id")
        .value("BIND_SESSION"),
    opt("subnet", "Anchor subnet for a NEW endpoint (see `listen`)"),
    opt("endpoint_type",
        "The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent host); a non-agent endpoint — "
        "e.g. a `gateway` — binds with its own open-type tag. A revive keeps the prior type unless this overrides it")
        .as("type")
        .def("live_agent"),
    kToken, kSessionId,
};
constexpr ArgSpec kBindShellArgs[] = {
    opt("link_token", "The link token the broker minted at launch").as("link").req(),
};
constexpr ArgSpec kStateArgs[] = {
    pos("state").req().one_of("busy idle"),
    kId,
    flag("no_gate"),
    flag("payload_stdin",
         "Read the IO payload from **stdin**. Explicit because this verb is fired by adapters on every hook: sniffing "
         "a non-tty stdin would block forever on an inherited-but-idle pipe, wedging the hook"),
    opt("payload_file", "Read the IO payload from a file"),
    flag("mid",
         "This payload is a MID-TURN span of agent output, not the turn's close: it is reported `busy` (the agent is "
         "still working) and is still `AGENT_OUTPUT`. Refused at `idle`, and refused with no payload — both are "
         "contradictions rather than events"),
    kToken, kSessionId,
};
constexpr ArgSpec kEchoGateArgs[] = {pos("action").req().one_of("set clear"), kId, kToken, kSessionId};
constexpr ArgSpec kPollArgs[] = {
    kId,
    flag("include_deferred"),
    opt("link", "Shell link token (the relay command-receipt drain)"),
    kToken, kSessionId,
};
constexpr ArgSpec kWorkerStartArgs[] = {
    pos("parent").req(),
    opt("agent_id", "Adapter's own agent id (correlation metadata only)"),
    opt("agent_type", "Adapter's own agent type (correlation metadata only)"),
    kToken, kSessionId,
};
constexpr ArgSpec kBoundaryArgs[] = {
    pos("mode").req().one_of("clear compact"),
    kId,
    opt("to_session", "The new session id to rebind the perch to").as("to-session-id").req(),
    kToken, kSessionId,
};
constexpr ArgSpec kSessionEndArgs[] = {kId, flag("erase"), kToken, kSessionId};
constexpr ArgSpec kEndpointInfoArgs[] = {
    pos("id", "The endpoint id to report on. Omit to self-resolve the caller's perch"),
};
constexpr ArgSpec kDescribeArgs[] = {pos("token", "The seal token to describe").req()};
constexpr ArgSpec kVerifyArgs[] = {pos("token", "The seal token to verify against").req()};
constexpr ArgSpec kEmitArgs[] = {
    kId,
    opt("type").req(),
    pos("payload", "The sensory payload (descriptive text / encoded blob reference)").req(),
    opt("link", kLinkHelp).req(),
};
constexpr ArgSpec kDrivePollArgs[] = {pos("id", kShellIdHelp).req(), opt("link", kLinkHelp).req()};
constexpr ArgSpec kTunnelArgs[] = {
    pos("id", kShellIdHelp).req(),
    pos("direction", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)").req(),
    opt("link", kLinkHelp).req(),
};
constexpr ArgSpec kAccessRefreshArgs[] = {
    pos("subnet", "The subnet whose captured fallbacks to refresh").req(),
    pos("id", kCallerHelp).req(),
    kToken, kSessionId,
};
constexpr ArgSpec kEmpowerArgs[] = {
    pos("subnet", "The subnet to gain authority over").req(),
    pos("id", kCallerHelp).req(),
    opt("admin_code", "The subnet's current admin code").req(),
    kToken, kSessionId,
};
constexpr ArgSpec kNodeModeArgs[] = {
    pos("mode", "`open` (callers allowed unless a rule denies) or `closed` (callers blocked unless a rule allows)")
        .req()
        .one_of("open closed"),
    pos("id", kCallerHelp).req(),
    kToken, kSessionId,
};
constexpr ArgSpec kSurfaceModeArgs[] = {
    pos("surface", "The control surface to set a posture for (`DISCOVER`, `MSG`, …)").req(),
    pos("mode", "`open`, `closed`, or `unset` (remove this node's entry)").req().one_of("open closed unset"),
    pos("id", kCallerHelp).req(),
    kToken, kSessionId,
};
constexpr ArgSpec kHintArgs[] = {
    opt("session", "The harness session id keying the once-per-session seen-set").req(),
};
constexpr ArgSpec kIoEventsArgs[] = {
    pos("id", "The endpoint whose events to read").req(),
    opt("after",
        "Cursor: answer only with events newer than this seq. Wins over the session cursor when both are given, and "
        "writes no session cursor")
        .kind_(Kind::U64),
    opt("limit",
        "Cap how many events one poll answers with. The rest are NOT dropped — they are the next poll's first rows, "
        "and the answer says it capped")
        .kind_(Kind::Count),
    kToken, kSessionId,
};
constexpr ArgSpec kNowSignalArgs[] = {
    pos("id", kCallerHelp).req(),
    opt("session",
        "The harness session id keying every category's seen-set. A `/clear` is a new session and is entitled to the "
        "picture once")
        .req(),
    opt("user_input", "The user's words this turn (ENDPOINT_MENTIONS, HINTS, MONICS)").def(""),
    opt("agent_output", "The agent's words this turn (MONICS, HINTS)").def(""),
    flag("spec_manifest", "Take the category tuning from the manifest's `[io.now_signal]`"),
    opt("spec_file",
        "Take the category tuning from this JSON file. Wins over `--spec-manifest`; unreadable or malformed reads as "
        "the default picture, never as a refusal")
        .path(),
};
constexpr ArgSpec kOwnerShutdownArgs[] = {pos("id", kShellIdHelp).req(), opt("link", kLinkHelp).req()};

constexpr CommandSpec kSealSubs[] = {
    cmd("describe",
        "Print the seal record's fields (token, content hash, minter, mint timestamp, ceremony kind) for a token. "
        "Read-only")
        .with(kDescribeArgs),
    cmd("verify",
        "Verify content against a seal: the content arrives on **stdin**, its hash is recomputed over the exact bytes "
        "received, and the verdict is BOUND or NOT-BOUND with the record's fields. Exit 0 only when BOUND. With no "
        "content on stdin this refuses and points at `describe`")
        .with(kVerifyArgs),
};

constexpr CommandSpec kApiVerbs[] = {
    cmd("seed", "Harness-hosted startup: record an ephemeral seed keyed by parent pid").with(kSeedArgs),
    cmd("listen", "Consume a seed and hold the perch + relay loop (blocks)").with(kListenArgs),
    cmd("bind", "Post-spawn bind of a session to its perch").with(kBindArgs),
    cmd("bind-shell",
        "Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token alone** (the spawn "
        "template carries only `{link_token}` — \"owner from the link\") and flips it online. The credential IS the "
        "auth: no token, no bind")
        .with(kBindShellArgs),
    cmd("state", "Set activity state busy|idle (also arms the echo-gate sentinel)")
        .full("Set activity state busy|idle (also arms the echo-gate sentinel).\n\n"
              "Optionally carries the turn's IO payload for the event funnel: `busy` carries the USER_INPUT payload, "
              "`idle` the AGENT_OUTPUT end-of-turn payload. With no payload the call behaves exactly as it always has "
              "and emits nothing.")
        .with(kStateArgs),
    cmd("echo-gate", "Manage the echo-gate sentinel directly").with(kEchoGateArgs),
    cmd("poll",
        "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: the link "
        "token is the auth, and the drained rows are the shell's MAC-stamped command/text/file frames")
        .with(kPollArgs),
    cmd("psyche-download",
        "Emit the agent's resume context (durable role/live/project tiers + any not-yet-synthesized commune/signoff "
        "drop as pending slices) to stdout, for the harness adapter's SessionStart hook to inject as additional "
        "context")
        .with(kIdAuth),
    cmd("worker-start",
        "Create a nested worker perch under a parent. The worker id is minted by kiv-core (`{parent}-w{N}`) and "
        "echoed as the bare id on stdout — the caller does NOT pass one. `--agent-id`/`--agent-type` are optional "
        "correlation metadata, never the perch identity")
        .with(kWorkerStartArgs),
    cmd("worker-stop", "Tear down a worker perch").with(kIdAuth),
    cmd("worker-poll", "Drain a worker perch's messages").with(kIdAuth),
    cmd("boundary", "Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)")
        .with(kBoundaryArgs),
    cmd("session-end", "Soft teardown (spool/history preserved); `--erase` hard-wipes").with(kSessionEndArgs),
    cmd("presence", "Report user/agent presence at this endpoint").with(kIdAuth),
    cmd("driven-by", "Report which node (if any) is remote-driving this endpoint").with(kIdAuth),
    cmd("endpoint-info",
        "Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. With no id, "
        "reports the caller's own endpoint (like whoami); an explicit id reports that endpoint. Read-only")
        .with(kEndpointInfoArgs),
    cmd("seal",
        "Wax seals: read a durable, citable proof of user authority over specific content. Read-only; answers on any "
        "member node of the seal's binding subnet")
        .required_subs(kSealSubs),
    cmd("history-log", "Append normalized history (body on stdin) to the native history store").with(kIdAuth),
    cmd("digest-entry",
        "Push one digest-record (the published contract JSON line, on stdin) for a log-less adapter — appended to the "
        "perch's digest store, tailed by the session-digest projection")
        .with(kIdAuth),
    cmd("emit",
        "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never spooled, "
        "dropped with a diagnostic when the owner isn't live. The link token is the auth")
        .with(kEmitArgs),
    cmd("drive-poll",
        "Take-and-clear a Shell's pending ephemeral frames: the shell-side drain of the owner→shell control channel "
        "AND of the owner's pushed busy/idle state. REST-only, exactly-once — the daemon serves the single latest "
        "frame of each kind and ONLY when the link matches that slot's write-time stamp (no stale-control replay on "
        "relink). The link token is the auth (mirrors `emit`). Each pending frame prints to stdout on its own line, "
        "in class order: the drive frame, then the activity frame, then the attachment frame — so a poll may print "
        "none, one, or several. STDOUT carries frames and nothing else; the per-poll status line "
        "(`DRIVE_DELIVERED:` / `ACTIVITY_DELIVERED:` / `ATTACH_DELIVERED:` / `DRIVE_EMPTY:`) and every diagnostic "
        "go to STDERR, so a reader that merges the two streams sees non-frame lines interleaved and must not key on "
        "line count. Parse the `type` attribute and ignore what you don't know")
        .with(kDrivePollArgs),
    cmd("tunnel",
        "Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel taxonomy never "
        "reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin into the tunnel; `recv` drains "
        "buffered bytes to raw stdout. The link token is the auth (mirrors `drive-poll`); the stream resolves only "
        "under the live link generation. Poll-drained at the surface")
        .with(kTunnelArgs),
    cmd("access-refresh",
        "Re-read the subnet-wide access fallbacks this node captured when it joined, after the subnet's mode has "
        "changed")
        .full("Re-read the subnet-wide access fallbacks this node captured when it joined, after the subnet's mode "
              "has changed.\n\n"
              "Updates only the fallbacks the subnet supplies, never the access rules you set on this node, which "
              "stay yours. Only this node's engine room may run it, and only for a subnet it has been empowered "
              "over.")
        .with(kAccessRefreshArgs),
    cmd("empower",
        "Gain authority over a subnet's control-surface modes by proving that subnet's admin code, for the rest of "
        "this session")
        .full("Gain authority over a subnet's control-surface modes by proving that subnet's admin code, for the "
              "rest of this session.\n\n"
              "Only this node's engine room may run it. The grant ends when the session ends or the controller "
              "detaches — it is never stored.")
        .with(kEmpowerArgs),
    cmd("access-node-mode", "Set this node's own default posture for callers no rule names")
        .full("Set this node's own default posture for callers no rule names.\n\n"
              "Only this node's engine room may run it. It sets the node-wide default; the rules you wrote for "
              "particular endpoints and nodes are untouched.")
        .with(kNodeModeArgs),
    cmd("access-node-surface-mode", "Set this node's own posture for ONE control surface")
        .full("Set this node's own posture for ONE control surface.\n\n"
              "Only this node's engine room may run it. `unset` removes this node's entry for the surface, which is "
              "not the same as `open`: a surface that is on by default is on again, and an ordinary one falls back "
              "to this node's default posture.")
        .with(kSurfaceModeArgs),
    cmd("capability", "Print the adapter's declared capability (`hostable_types`)"),
    cmd("hint",
        "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line (declaration "
        "order, first unseen wins) for the adapter's context channel. The per-session seen-set fires each hint once "
        "per `--session` (a `/clear` = a new session = re-armed). Select the manifest with a group-level option on "
        "`kiv api`, before `hint`: `--manifest <path>` supplies a path, or `--adapter <name[:profile]>` resolves a "
        "registered adapter. If neither route resolves a manifest, the command refuses")
        .full("Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
              "(declaration order, first unseen wins) for the adapter's context channel. The per-session seen-set "
              "fires each hint once per `--session` (a `/clear` = a new session = re-armed). Select the manifest "
              "with a group-level option on `kiv api`, before `hint`: `--manifest <path>` supplies a path, or "
              "`--adapter <name[:profile]>` resolves a registered adapter. If neither route resolves a manifest, the "
              "command refuses.\n\n"
              "**A THIN ALIAS over `now-signal`'s HINTS category** (ratified 2026-07-29): it survives so existing "
              "adapters keep working and gains no independent behaviour, because two verbs answering one question "
              "is how an adapter ends up injecting both.")
        .with(kHintArgs),
    cmd("io-events",
        "The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this caller has not "
        "been shown and nothing else. `--session-id <sid>` keeps a per-session cursor the way `now-signal` keeps "
        "seen-sets — **the same flag that authenticates the call**, because the harness session is one identity and "
        "two flags spelt one apart would be two ways to be wrong about it. `--after <seq>` lets a caller carry its "
        "own cursor instead, the way `endpoint digest --after` does. One of the two is required, because a poll with "
        "no cursor could only replay the log")
        .full("The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this caller has "
              "not been shown and nothing else. `--session-id <sid>` keeps a per-session cursor the way `now-signal` "
              "keeps seen-sets — **the same flag that authenticates the call**, because the harness session is one "
              "identity and two flags spelt one apart would be two ways to be wrong about it. `--after <seq>` lets a "
              "caller carry its own cursor instead, the way `endpoint digest --after` does. One of the two is "
              "required, because a poll with no cursor could only replay the log.\n\n"
              "**A new session's first poll sees NOTHING and seeds silently** — history is `endpoint digest`'s job. "
              "Use `--json` for the adapter-facing envelope, which is emitted even when it is empty.\n\n"
              "**Authenticated like `api poll`**, and for the same reason: this hands back the session's verbatim "
              "user input and agent output, which is the payload class addressed to the endpoint's occupant. A "
              "`--token` caller has no session identity and therefore uses `--after`.")
        .with(kIoEventsArgs),
    cmd("now-signal",
        "The ONE situational-awareness funnel: per-category XML under `<KIV-NOW-SIGNAL>`, DELTA-ONLY against "
        "per-session seen-sets, so a poll with nothing new prints NOTHING. Built to be injected on every "
        "turn-boundary hook")
        .with(kNowSignalArgs),
    cmd("shutdown",
        "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `kiv shutdown` "
        "lifecycle path")
        .with(kIdAuth),
    cmd("owner-shutdown",
        "A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest `can_shutdown` "
        "pre-consent grant, fail-closed. The firing shell cascades offline with its siblings, by design")
        .with(kOwnerShutdownArgs),
};

constexpr ArgSpec kApiArgs[] = {
    opt("adapter",
        "adapter_name — the calling harness adapter. **Optional**: an explicit `name[:profile]` override for adapter "
        "dev/iteration. Omitted, `listen` resolves the owning adapter/profile at bind from the seed's parent pid "
        "(host_binaries → active-profile pointer → registered_at_ms)"),
    opt("manifest", "Path to the adapter's runtime manifest (when the command needs it)").path(),
};

}  // namespace

constexpr CommandSpec kApiCommand =
    cmd("api", "Harness-contract inbound surface (hook entry points)")
        .full("Harness-contract inbound surface (hook entry points).\n\n"
              "The entry points a harness's hooks fire to keep kiv-core's on-disk state in sync.")
        .with(kApiArgs)
        .required_subs(kApiVerbs)
        .runs(nullptr, DaemonUse::StartOrWarn);

}  // namespace kiv::cli

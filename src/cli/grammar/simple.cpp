// The top-level commands that take arguments only: send, ring, ready,
// whoami, how-to, rc, go, install, and the hidden kiv and spool-audit.
#include "cli/dispatch.hpp"
#include "cli/grammar/grammar.hpp"
#include "cli/verbvalues.hpp"
#include "cli/verbs/howto.hpp"
#include "cli/verbs/ready.hpp"
#include "cli/verbs/ring.hpp"
#include "cli/verbs/send.hpp"
#include "cli/verbs/spoolaudit.hpp"
#include "cli/verbs/whoami.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kSendArgs[] = {
    pos("target", "Target perch id").req(),
    opt("from", "Sender id carried structurally as the message `from` (auto-detected from session if omitted)"),
    flag("idle_only",
         "Deliver only when the target is idle (the idle/wake window); hold until then and never surface to the "
         "target's active poll")
        .conflicts_with("active_only"),
    flag("active_only",
         "Deliver only through the target's own poll (the no-interrupt hook channel); never wakes an idle target. "
         "Replaces the old --deferred")
        .alias("deferred"),
    flag("ephemeral",
         "Drop the message if it cannot be delivered in its window, instead of spooling until delivered"),
    flag("prefer_native",
         "Deliver through the target's translation binary when one is running, else fall back to the normal "
         "channel. Delivers regardless of idle/active")
        .conflicts_with("force_native"),
    flag("force_native",
         "Deliver ONLY through the target's translation binary — no fallback and no spooling. If no binary is "
         "running the send is reported undelivered"),
    opt("json_payload",
        "Attach an opaque JSON metadata blob alongside the message body, carried verbatim for the receiving adapter "
        "to parse. Does not replace the body")
        .value("JSON"),
    flag("seal",
         "Seal this message: the TOTP mint ceremony runs over the exact bytes to be delivered, and the message "
         "carries the seal token as an envelope attribute. Nothing is sent unless the ceremony admits"),
    opt("subnet",
        "Binding subnet for --seal (defaults to the sender's anchor subnet, or the first subnet shared with the "
        "destination)")
        .needs("seal"),
    flag("user_msg",
         "Request the `user-msg` type (the user's authority). Honored only from a user-backed origin (a Gateway "
         "endpoint, or the local user's own CLI); an agent-family sender is re-stamped to plain `msg`"),
};

constexpr ArgSpec kRingArgs[] = {
    pos("target", "Target perch id").req(),
    opt("from", "Sender id (auto-detected from session if omitted)"),
    opt("timeout",
        "How long to wait for a reply before giving up. A bare number is MINUTES (an agent answers on agent time); "
        "an explicit `s` or `m` suffix sets the unit, so `90s` and `2m` both work")
        .def("30")
        .checked(ring_timeout_value_parser),
};

constexpr ArgSpec kReadyArgs[] = {
    pos("id", "This agent's perch id").req(),
    flag("once",
         "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that cannot host a "
         "long-running listener)"),
    opt("subnet",
        "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is assigned at creation, "
        "never guessed)"),
};

constexpr ArgSpec kHowToArgs[] = {
    pos("topic", "The topic to print (omit to list available topics)"),
};

constexpr ArgSpec kRcArgs[] = {
    pos("id", "The endpoint id whose broker-held session to attach").req(),
    flag("view", "Read-only: render output, forward no input").conflicts_with("take"),
    flag("take",
         "Take control: kick the current controller (a loud notice to them) and drive. Use on an endpoint another "
         "node controls"),
    opt("code",
        "The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing over "
        "its controls")
        .full("The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing "
              "over its controls.\n\n"
              "The engine room is the one that does. Either the subnet's member code or its admin code is accepted. "
              "Wrong codes are rate-limited and, repeated, raise a notification. Omit it to be prompted interactively "
              "(Esc cancels) — preferred where possible, since a code passed on the command line is readable by "
              "other processes on this machine while it is still valid."),
};

constexpr ArgSpec kGoArgs[] = {
    pos("id", "The endpoint id to be taken to").req(),
};

constexpr ArgSpec kInstallArgs[] = {
    opt("dir", "Install dir override (default: the kiv home's bin dir)").path(),
    flag("no_path", "Skip user-PATH registration"),
};

constexpr ArgSpec kSpoolAuditArgs[] = {
    pos("id", "The endpoint id whose spool to read").req(),
    flag("json", "Emit the audit rows as JSON (default: a human table)"),
};

}  // namespace

constexpr CommandSpec kSendCommand =
    cmd("send", "Send a message (body read from stdin); fire-and-forget").with(kSendArgs).runs(send_entry);

constexpr CommandSpec kRingCommand =
    cmd("ring", "Send and block for a reply (body read from stdin)")
        .full("Send and block for a reply (body read from stdin).\n\n"
              "The reply body is printed to stdout; gives up after --timeout.")
        .with(kRingArgs)
        .runs(ring_entry);

constexpr CommandSpec kReadyCommand =
    cmd("ready", "Become reachable: register the perch and listen (blocks)")
        .full("Become reachable: register the perch and listen (blocks).\n\n"
              "Drains the spooled backlog first; each received message prints to stdout. With --once, runs a single "
              "drain+receive cycle and exits.")
        .with(kReadyArgs)
        .runs(ready_entry);

constexpr CommandSpec kWhoamiCommand =
    cmd("whoami", "Who am I? This session's own endpoint, identity-only and fast")
        .full("Who am I? This session's own endpoint, identity-only and fast.\n\n"
              "Resolves the calling session to its endpoint ($DAZ_SESSION_ID / $KIV_AGENT_ID / process ancestry) and "
              "prints that one endpoint's SELF line — id, liveness, description. Never enumerates the roster, never "
              "derives projects, never touches git or the network, so it answers in bounded time from hooks and "
              "scripts under deadlines. For the full roster view use `kiv endpoint list`.")
        .reads(whoami_entry);

constexpr CommandSpec kHowToCommand =
    cmd("how-to", "Task-oriented instructions for agents: `how-to <topic>`")
        .full("Task-oriented instructions for agents: `how-to <topic>`.\n\n"
              "The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists the "
              "topics.")
        .with(kHowToArgs)
        .reads(how_to_entry);

constexpr CommandSpec kRcCommand =
    cmd("rc", "Attach a local terminal to a broker-held endpoint PTY")
        .full("Attach a local terminal to a broker-held endpoint PTY.\n\n"
              "Connects to an kiv-hosted session and drives it as a terminal. Local is the degenerate single-node "
              "case of the cross-node attach (one pump, loopback peer). Detach with the **ctrl-b** prefix then `d` "
              "(`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the session running on the broker. "
              "`--view` watches read-only.")
        .with(kRcArgs)
        .runs(nullptr, DaemonUse::Start);

constexpr CommandSpec kGoCommand =
    cmd("go", "Take me to this endpoint — whatever state it is in")
        .full("Take me to this endpoint — whatever state it is in.\n\n"
              "The one verb for \"put me at the controls of `<id>`\". It reads the endpoint's state and does whatever "
              "that state needs before handing you the terminal: attaches when it is already up, asks before kicking "
              "a controller off it, wakes it when it is resting, resumes its latest session when it is offline, and "
              "starts its first session when it has never run one. The lifecycle verbs under `endpoint` "
              "(**create**/**start**/**resume**) are the same steps taken one at a time, without the attach.")
        .with(kGoArgs)
        .runs(nullptr, DaemonUse::Start);

constexpr CommandSpec kInstallCommand =
    cmd("install", "Self-install this binary onto the node (the bootstrap path)")
        .full("Self-install this binary onto the node (the bootstrap path).\n\n"
              "Run it from a downloaded release binary: it places itself at the canonical install dir, registers "
              "that dir on your user PATH, and refuses a binary built for another platform. First-run identity and "
              "daemon start happen on the first normal invocation, as always. Non-interactive and idempotent — "
              "re-running is safe.")
        .with(kInstallArgs)
        .runs(nullptr);

constexpr CommandSpec kKivCommand = cmd("kiv").hide().runs(cmd_kiv);

constexpr CommandSpec kSpoolAuditCommand =
    cmd("spool-audit",
        "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with WHO took it "
        "(leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so no docs-drift)")
        .with(kSpoolAuditArgs)
        .hide()
        .reads(spool_audit_entry);

}  // namespace kiv::cli

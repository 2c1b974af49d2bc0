// The `subnet` group: membership of the private groups of paired machines.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr std::string_view kSaveHelp = "Also persist as the startup default (survives daemon restarts)";

constexpr ArgSpec kStatusArgs[] = {
    pos("name", "Limit to one subnet (all member subnets otherwise)"),
    flag("nodes", "Per-node rows: label, online/offline, [online endpoints/total]"),
};
constexpr ArgSpec kCreateArgs[] = {
    pos("name", "The new subnet's name").req(),
    flag("open",
         "Unlisted subjects are ALLOWED on every control surface (today's fleet posture). Skips the mode question — "
         "for scripted creation")
        .conflicts_with("closed"),
    flag("closed",
         "Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the mode question — for scripted "
         "creation"),
};
constexpr ArgSpec kShowCodeArgs[] = {
    pos("name", "Which subnet's code to show. Required only when the node holds several"),
};
constexpr ArgSpec kJoinArgs[] = {
    pos("name", "The subnet to join (as named on the member machine)"),
    opt("code", "The current 6-digit code (`kiv subnet show-code` on a member machine, or your authenticator app)"),
    flag("verbose",
         "Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last concrete error) when "
         "the search struggles or fails — for diagnosing a join that can't find a member"),
};
constexpr ArgSpec kLeaveArgs[] = {pos("name", "The held subnet to leave").req()};
constexpr ArgSpec kPruneArgs[] = {pos("node", "The dead identity: pubkey hex, unambiguous prefix, or label").req()};
constexpr ArgSpec kRevokeArgs[] = {
    pos("nodes", "The identities to revoke: pubkey hex, unambiguous prefix, or label").req().many(),
    flag("force_rotate_seed",
         "Rotate the seed immediately instead of at the window's close — the compromised-node path (a benign "
         "offliner may then fall behind and must re-pair rather than re-seed)"),
};
constexpr ArgSpec kDetachArgs[] = {pos("name", "The held subnet to stop serving").req(), flag("save", kSaveHelp)};
constexpr ArgSpec kAttachArgs[] = {pos("name", "The held subnet to serve again").req(), flag("save", kSaveHelp)};
constexpr ArgSpec kNotifyArgs[] = {
    pos("body", "Notification body (read from stdin when omitted)"),
    opt("target", "Target subnet (defaults to the calling endpoint's anchor subnet)"),
    opt("from", "Issuer endpoint id (auto-detected from session if omitted)"),
};

constexpr CommandSpec kSubnetSubs[] = {
    cmd("status", "Show subnet membership: name, paired nodes, endpoints")
        .full("Show subnet membership: name, paired nodes, endpoints.\n\n"
              "Never prints seeds, epochs, or pairing codes. Bare `kiv subnet` is the same view.")
        .with(kStatusArgs)
        .reads(nullptr, DaemonUse::Running),
    cmd("create", "Mint a fresh subnet and print its joining material")
        .full("Mint a fresh subnet and print its joining material.\n\n"
              "This node becomes the sole seed-holder. Mints BOTH subnet keys — the member key (current 6-digit code, "
              "`otpauth://` URI, terminal QR) and the admin key, whose provisioning material is shown HERE AND NOWHERE "
              "ELSE, EVER: scan it now or the subnet has no admin authority. Also states the subnet's control-surface "
              "mode — asked with no preselection unless `--open`/`--closed` says it outright. Gated behind OS "
              "elevation (the seed-reveal path).")
        .with(kCreateArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("show-code", "Show a subnet's current 6-digit pairing code (+ URI and QR)")
        .full("Show a subnet's current 6-digit pairing code (+ URI and QR).\n\n"
              "The re-provisioning surface: prints the same joining material as `create` — current code, "
              "`otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code from your "
              "authenticator app). With no name the node's sole subnet is used; if it holds several, the name is "
              "required (never guessed).")
        .with(kShowCodeArgs)
        .reads(nullptr),
    cmd("join", "Pair this machine into an existing subnet (guided)")
        .full("Pair this machine into an existing subnet (guided).\n\n"
              "Finds a member machine over LAN + relay rendezvous and runs the code-authenticated pairing ceremony "
              "against it. Prompts for the name and code when omitted (interactive terminals). Gated behind OS "
              "elevation — joining enrolls this whole machine.")
        .with(kJoinArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("leave", "Exit a subnet: drop its membership and trust material from this node")
        .full("Exit a subnet: drop its membership and trust material from this node.\n\n"
              "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. Gated "
              "behind OS elevation (membership exit destroys trust material). The remaining members still hold the "
              "old seed — rotate it there if this machine should not rejoin.")
        .with(kLeaveArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("prune", "Remove a dead node identity's trust rows (and registry rows)")
        .full("Remove a dead node identity's trust rows (and registry rows).\n\n"
              "The cleanup verb for a machine that re-paired under a new identity or is gone for good: its stale "
              "trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous prefix, or a node "
              "label. Gated behind OS elevation (trust mutation).")
        .with(kPruneArgs)
        .runs(nullptr),
    cmd("revoke", "Revoke node(s) fleet-wide and rotate the subnet seed")
        .full("Revoke node(s) fleet-wide and rotate the subnet seed.\n\n"
              "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now — so every "
              "member drops the node within a roster round — then schedules one seed rotation at the close of a "
              "coalescing window (default 1h); further revokes in the window join the same rotation (one epoch "
              "bump). Benign offliners auto-heal across the rotation (re-seed grace); the revoked node is locked out "
              "and must re-pair. Each target is a pubkey hex, an unambiguous prefix, or a label. Gated behind OS "
              "elevation.")
        .with(kRevokeArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("detach", "Stop serving a held subnet (the daemon keeps running)")
        .full("Stop serving a held subnet (the daemon keeps running).\n\n"
              "The membership (seed) stays on disk, but this node neither advertises into nor connects to the subnet "
              "— pairing responder, rendezvous meet, and registry gossip all skip it. Takes effect within one pump "
              "cadence; `kiv subnet attach` reverses it.")
        .with(kDetachArgs)
        .runs(nullptr),
    cmd("attach", "Resume serving a detached subnet")
        .full("Resume serving a detached subnet.\n\nAdvertising + connecting restart within one pump cadence.")
        .with(kAttachArgs)
        .runs(nullptr),
    cmd("notify", "Issue a subnet-wide user notification")
        .full("Issue a subnet-wide user notification.\n\n"
              "Produced into the replicated notification spool and first-fired at the user's most-recently-active "
              "endpoint in that subnet. Body from the trailing arg, or stdin when omitted. Targets the calling "
              "endpoint's ANCHOR subnet unless `--target` names another (M8 decision 25: no resolvable anchor + no "
              "`--target` = refuse).")
        .with(kNotifyArgs)
        .runs(nullptr, DaemonUse::Start),
};

}  // namespace

constexpr CommandSpec kSubnetCommand =
    cmd("subnet", "Subnet membership: status, create, show-code")
        .full("Subnet membership: status, create, show-code.\n\n"
              "A subnet is a private group of paired machines — your agents reach each other across every member "
              "node. Bare `kiv subnet` shows the membership status view.")
        .optional_subs(kSubnetSubs)
        .reads(nullptr, DaemonUse::Running);

}  // namespace kiv::cli

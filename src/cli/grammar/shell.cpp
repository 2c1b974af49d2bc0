// The `shell` group: the shell instances an agent owns.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kOwner = opt("owner");
constexpr std::string_view kRefHelp = "Canonical id or alias";

constexpr ArgSpec kSpawnArgs[] = {
    pos("adapter", "The providing shell adapter (must be registered + active)").req(),
    opt("alias",
        "Optional owner-unique friendly label (interchangeable with the canonical id for addressing; never obscures "
        "the adapter)"),
    opt("owner", "Owning endpoint id (auto-detected from session if omitted)"),
};
constexpr ArgSpec kListArgs[] = {kOwner};
constexpr ArgSpec kTeardownArgs[] = {pos("shell_ref", kRefHelp).req(), kOwner};
constexpr ArgSpec kRenameArgs[] = {
    pos("shell_ref", "Canonical id or current alias").req(),
    pos("alias", "The new alias").req(),
    kOwner,
};
constexpr ArgSpec kCmdArgs[] = {
    pos("shell_ref", kRefHelp).req(),
    pos("op", "The capability op + args (vocabulary-checked against the manifest)").rest(),
    kOwner,
};
constexpr ArgSpec kDriveArgs[] = {
    pos("shell_ref", kRefHelp).req(),
    opt("drive_type", "The drive payload type (vocabulary-checked against `[shell.drive]`)").as("type").req(),
    pos("payload", "The opaque control payload (descriptive text / encoded blob reference)").req(),
    kOwner,
};
constexpr ArgSpec kTunnelArgs[] = {
    pos("shell_ref", kRefHelp).req(),
    pos("direction", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)").req(),
    kOwner,
};
constexpr ArgSpec kSendArgs[] = {
    pos("shell_ref", kRefHelp).req(),
    pos("text", "The text payload"),
    opt("file", "A file to transfer to the shell").path(),
    kOwner,
};
constexpr ArgSpec kRelinkArgs[] = {
    pos("shell_ref", kRefHelp).req(),
    kOwner,
    flag("force",
         "Relink an instance whose binary is still running by stopping it first (the ordinary link-break close: "
         "pre-close instruction, termination window, authenticated kill), then re-spawning and linking. Without it a "
         "running instance refuses. Refused for ephemeral instances, whose close is their teardown, and when the "
         "binary cannot be proven stopped, so a second binary is never launched"),
};

constexpr CommandSpec kShellSubs[] = {
    cmd("spawn",
        "Mint a new shell instance of a registered `kind = \"shell\"` adapter. Its canonical id is `<adapter>-<n>` "
        "with the smallest free n (teardown frees slots); it starts offline — the launch and bind handshake brings it "
        "online")
        .with(kSpawnArgs),
    cmd("list", "List this owner's instances: canonical id, alias, adapter, status").with(kListArgs),
    cmd("teardown", "Destroy an instance (perch removed; mint slot + alias freed)").with(kTeardownArgs),
    cmd("rename", "Set/replace an instance's alias (owner-unique)").with(kRenameArgs),
    cmd("cmd",
        "Drive the shell with a typed capability command over the durable command channel. The op and its arguments "
        "are vocabulary-checked against the manifest's `[shell.capabilities]`, spooled on the shell's perch, and "
        "drained by the manifest's `command_receipt` mode (relay or stdin)")
        .with(kCmdArgs),
    cmd("drive",
        "Drive the shell with a typed, ephemeral control payload — the owner→shell mirror of sensory. The type is "
        "vocabulary-checked against `[shell.drive]`, held in a single latest-wins slot in the daemon's memory and "
        "drained by the shell's `api drive-poll --link`; never spooled: an offline shell drops the payload with a "
        "diagnostic")
        .with(kDriveArgs),
    cmd("tunnel",
        "Use the shell's opaque byte tunnel: a held, reliable, ordered QUIC stream whose bytes are never "
        "reinterpreted. `send` pipes raw stdin bytes into it, `recv` drains buffered bytes to stdout; the shell opts "
        "in through `[shell.tunnel]`, the tunnel lives as long as the link, and it is drained by polling")
        .with(kTunnelArgs),
    cmd("send",
        "Send a text and/or file payload down the durable two-way text and file channel (agent → shell; the shell "
        "answers with an ordinary `kiv send`). File transfers can be queried for progress by transfer id")
        .with(kSendArgs),
    cmd("relink",
        "Bring an existing offline persistent instance back online: re-spawn its binary with a fresh link token; the "
        "perch comes online at its bind. A running instance refuses; `--force` stops it first")
        .with(kRelinkArgs),
};

}  // namespace

constexpr CommandSpec kShellCommand =
    cmd("shell", "Shell instances: mint, list, drive, tear down owned surfaces")
        .full("Shell instances: mint, list, drive, tear down owned surfaces.\n\n"
              "The driven surfaces this agent owns. `spawn` MINTS a new instance identity (`<adapter>-<n>`) — it is "
              "not the online switch; bringing an existing offline instance back is `relink` / `persistent` / wake.")
        .required_subs(kShellSubs)
        .runs(nullptr, DaemonUse::Start);

}  // namespace kiv::cli

// The `knock` command: its bare form `kiv knock <target>` and its six
// subcommands. A subcommand name always wins over a bare target.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kSurfaces = opt("surfaces",
                                  "Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised name "
                                  "is refused and the known ones are listed. A knock asks for MSG by default — only "
                                  "use --surfaces if you need more than MSG")
                                  .value("S1,S2|ALL");
constexpr ArgSpec kFor =
    opt("for_endpoint", "Knock on behalf of a local endpoint (verified to exist here)").as("for").value("ENDPOINT");
constexpr ArgSpec kSendOnly = flag("send_only",
                                   "Ask to reach them, and deliberately not the reverse. Required unless you choose "
                                   "--send-receive: a knock must say which way reach runs for YOUR side");
constexpr ArgSpec kSendReceive = flag("send_receive",
                                      "Also open YOUR OWN side to them, so reach runs both ways the moment they "
                                      "answer. Written by your own daemon, only for the endpoint you knocked, and "
                                      "only once");

constexpr ArgSpec kBareArgs[] = {
    pos("target", "The endpoint to ask — the bare form of `knock send`"), kSurfaces, kFor, kSendOnly, kSendReceive,
};
constexpr ArgSpec kSendArgs[] = {pos("target", "The endpoint to ask").req(), kSurfaces, kFor, kSendOnly, kSendReceive};
constexpr ArgSpec kListArgs[] = {
    opt("for", "Show another local endpoint's inbox (yours by default)").value("ENDPOINT"),
    flag("json"),
};
constexpr ArgSpec kApproveArgs[] = {
    pos("id", "The knock id, as shown by `kiv knock list`").req(),
    opt("surfaces",
        "Grant exactly these surfaces (comma list). Omit with --approve-requested to grant what was asked for. Case "
        "is ignored; an unrecognised name is refused and the known ones are listed")
        .value("S1,S2"),
    flag("approve_requested", "Grant precisely what the knock requested").conflicts_with("surfaces"),
    flag("admit_node",
         "Confirm a grant that admits the knocker's whole machine — needed when a requested surface carries no "
         "proven sender"),
    opt("monic",
        "Record a standing note about the knocker in your own mind, imparted when the approval lands. A note you "
        "already hold about them wins — it is kept and named rather than replaced")
        .value("MESSAGE"),
};
constexpr ArgSpec kDenyArgs[] = {pos("id", "The knock id, as shown by `kiv knock list`").req()};
constexpr ArgSpec kNewCodeArgs[] = {
    opt("surfaces",
        "Surfaces the code grants: a comma list, or ALL. Case is ignored; an unrecognised name is refused and the "
        "known ones are listed")
        .value("S1,S2|ALL"),
    flag("for_node", "Mint a NODE-target code (engine room only)"),
    flag("admit_node",
         "Acknowledge that redeeming this code admits the redeemer's whole MACHINE. Required when the code grants a "
         "surface that carries no proven sender, because such a surface can only bind a node subject"),
    opt("subnet",
        "Which of your subnets to seal the code to — a comma list, or repeat the flag. OMIT IT to seal for every "
        "subnet you belong to, which is the default. A redeemer must share one of the sealed subnets to read the "
        "code's route at all, so naming fewer narrows who can redeem")
        .value("NAME[,NAME…]")
        .many()
        .split(','),
    opt("monic", "Record a standing note about whoever redeems this code, imparted into your own mind when they do")
        .value("MESSAGE"),
};
constexpr ArgSpec kRedeemArgs[] = {
    pos("code", "The code").req(),
    flag("send_only",
         "Take the reach the code grants, and deliberately not the reverse. Required unless you choose "
         "--send-receive"),
    flag("send_receive",
         "Also open YOUR OWN side to the code's target, armed against this code before it is presented and written "
         "only if the redemption is proven. A refusal disarms it; no answer leaves it armed"),
};

constexpr CommandSpec kKnockSubs[] = {
    cmd("send", "Ask `target` to let you reach it").with(kSendArgs),
    cmd("list", "Show the knocks waiting for you").with(kListArgs),
    cmd("approve", "Approve a waiting knock").with(kApproveArgs),
    cmd("deny", "Refuse a waiting knock").with(kDenyArgs),
    cmd("new-code", "Mint an invite code that grants the named surfaces when redeemed").with(kNewCodeArgs),
    cmd("redeem", "Present an invite code you were given").with(kRedeemArgs),
};

}  // namespace

constexpr CommandSpec kKnockCommand =
    cmd("knock", "Ask an endpoint to let you reach it, and answer the asks you receive")
        .full("Ask an endpoint to let you reach it, and answer the asks you receive.\n\n"
              "Bare `kiv knock <target>` sends the request; it lands in that endpoint's inbox and is never pushed at "
              "its agent — someone has to look. `kiv knock list` shows what is waiting for you, `approve` and `deny` "
              "answer it. `new-code` mints an invite you can hand out, and `redeem` presents one you were given.\n\n"
              "A subcommand name always wins over the bare target, so an endpoint whose id is `send`, `list`, "
              "`approve`, `deny`, `new-code` or `redeem` is knocked as `kiv knock send <id>`.")
        .with(kBareArgs)
        .optional_subs(kKnockSubs)
        .subs_declared_first()
        .runs(nullptr, DaemonUse::Start);

}  // namespace kiv::cli

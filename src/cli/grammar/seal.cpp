// The `seal` group: minting seals and enrolling the node's authenticator.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kMintArgs[] = {
    opt("minter", "The minter endpoint (auto-detected from the session if omitted)"),
    opt("subnet", "The binding subnet (defaults to the minter's anchor subnet)"),
    flag("from_shortform",
         "Record the mint's outcome into the dispatch results (set by the asynchronous dispatch of the `;;` "
         "shortform, which has no caller left to read an exit code)")
        .hide(),
};

constexpr ArgSpec kEnrollArgs[] = {
    opt("endpoint",
        "The endpoint whose live session hosts the ceremony overlay (auto-detected from the session if omitted)"),
    opt("subnet", "The binding subnet (defaults to the endpoint's anchor subnet)"),
};

constexpr CommandSpec kSealSubs[] = {
    cmd("mint",
        "Mint a decision seal: the text to seal arrives on stdin, the TOTP ceremony runs at the minter's attached "
        "controller, and the minted token prints to stdout. Exit 0 only when the ceremony admitted")
        .with(kMintArgs)
        .runs(nullptr, DaemonUse::Start),
    cmd("enroll-authenticator",
        "Enroll this node's platform authenticator into a subnet's security material, gated by the TOTP ceremony. "
        "The enrolled public key is what lets any member node verify this node's authenticator-ceremony seals; one "
        "enrollment per node and subnet, and records are immutable, so an already enrolled pair is refused by name. "
        "Exit 0 only when enrolled")
        .with(kEnrollArgs)
        .runs(nullptr, DaemonUse::Start),
};

}  // namespace

constexpr CommandSpec kSealCommand =
    cmd("seal", "Wax seals: mint a citable proof of user authority over content")
        .full("Wax seals: mint a citable proof of user authority over content.\n\n"
              "The mint runs the TOTP human-presence ceremony at the minter's attached controller; the read verbs "
              "(describe/verify) live under `kiv api seal`.")
        .required_subs(kSealSubs);

}  // namespace kiv::cli

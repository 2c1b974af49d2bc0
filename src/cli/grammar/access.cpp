// The access-rule actions: `endpoint access allow|deny|remove|revoke|open`
// and `node access allow|deny|remove`.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr std::string_view kChainHelp = "The endpoint whose rule chain this rule joins";
constexpr std::string_view kNodeSubjectHelp =
    "Subject: an origin node — its pubkey hex, `self` for this node, or a node name";

constexpr ArgSpec surfaces(std::string_view help = {}) { return opt("surfaces", help).value("S1,S2|ALL"); }
constexpr ArgSpec subject_endpoint(std::string_view help = {}) {
  return opt("subject_endpoint", help).as("endpoint").value("ID");
}
constexpr ArgSpec subject_node(std::string_view help = {}) {
  return opt("subject_node", help).as("node").value("NODE").conflicts_with("subject_endpoint");
}
constexpr ArgSpec any_of(std::string_view help = {}) {
  return opt("any_of", help).value("SUBNET").conflicts_with("subject_endpoint subject_node");
}
constexpr ArgSpec origin(std::string_view help = {}) { return opt("origin", help).value("user|agent"); }

constexpr ArgSpec kAllowArgs[] = {
    pos("endpoint", kChainHelp).req(),
    pos("node",
        "The origin node's pubkey hex — the short spelling, admitting that node on every surface unless `--surfaces` "
        "names fewer. Omit it only when naming the subject with a flag instead; a rule about nobody is refused at "
        "parse")
        .unless("subject_endpoint subject_node any_of"),
    surfaces("Surfaces this rule covers: a comma list, or ALL"),
    subject_endpoint("Subject: one sender endpoint id").conflicts_with("node"),
    subject_node(kNodeSubjectHelp),
    any_of("Subject: any member of this subnet"),
    origin("Restrict the rule to one caller class: `user` (the humans on that machine) or `agent`. Omit to match "
           "both"),
    flag("admit_node",
         "Confirm a grant that admits an entire machine, not just the subject named. Required for a node-subject "
         "grant"),
};
constexpr ArgSpec kDenyArgs[] = {
    pos("endpoint", kChainHelp).req(),
    surfaces("Surfaces this rule covers: a comma list, or ALL"),
    subject_endpoint("Subject: one sender endpoint id"),
    subject_node(kNodeSubjectHelp),
    any_of("Subject: any member of this subnet"),
    origin("Restrict the rule to one caller class: `user` or `agent`"),
    flag("admit_node"),
};
constexpr ArgSpec kRemoveArgs[] = {
    pos("endpoint", "The endpoint whose rule to remove").req(),
    surfaces("Surfaces the rule covers: a comma list, or ALL"),
    subject_endpoint("Subject: one sender endpoint id"),
    subject_node(kNodeSubjectHelp),
    any_of("Subject: any member of this subnet"),
    origin("The caller class the rule was restricted to, if any"),
    flag("admit_node", "Confirm removing a refusal that covers an entire machine"),
};
constexpr ArgSpec kRevokeArgs[] = {pos("endpoint").req(), pos("node").req()};
constexpr ArgSpec kOpenArgs[] = {pos("endpoint").req()};

constexpr ArgSpec kNodeAllowArgs[] = {
    opt("for_endpoint", "Edit this endpoint's own rules instead of the node-wide tier").as("for").value("ENDPOINT"),
    surfaces(), subject_endpoint(), subject_node(kNodeSubjectHelp), any_of(), origin(),
};
constexpr ArgSpec kNodeOtherArgs[] = {
    opt("for_endpoint").as("for").value("ENDPOINT"),
    surfaces(), subject_endpoint(), subject_node(kNodeSubjectHelp), any_of(), origin(),
};

}  // namespace

constexpr CommandSpec kEndpointAccessActions[5] = {
    cmd("allow", "Add an ALLOW rule for a subject on this endpoint's chain")
        .full("Add an ALLOW rule for a subject on this endpoint's chain.\n\n"
              "NOT a whitelist: the chain is strict first-match and bottoms at implicit-open, so a subject nobody has "
              "written a rule about is decided by the endpoint's mode, then the node's, then a captured subnet mode — "
              "and if none of those governs, it is ALLOWED. Adding an allow rule admits the named subject; it does "
              "not exclude anyone else.\n\n"
              "THE MODE EFFECT DIFFERS BY SPELLING, so it is stated per spelling below rather than in one sentence "
              "that can only be half true: the positional spelling also flips the endpoint to restricted if no mode "
              "was set (the v1 verb's meaning, and it says `endpoint is now restricted` when it does), while the flag "
              "spelling writes the rule and leaves the modes alone.\n\n"
              "Two spellings. The short one takes a node pubkey positionally and admits it on every surface — unless "
              "`--surfaces` narrows it, which this spelling honors like any other. The precise one names the subject "
              "with a flag: `--surfaces MSG,XFER --node <hex>` (or `--endpoint <id>` for one sender, or `--any-of "
              "<subnet>` for any member of a subnet), optionally restricted to human or agent callers with "
              "`--origin`. Both spellings answer to the same acknowledgment: an agent granting a whole machine "
              "confirms with `--admit-node` either way.")
        .with(kAllowArgs)
        .runs(nullptr),
    cmd("deny", "Refuse a subject for an endpoint. Same subject/surface flags as `allow`").with(kDenyArgs).runs(nullptr),
    cmd("remove", "Remove a rule by restating it — the same flags that created it")
        .full("Remove a rule by restating it — the same flags that created it.\n\n"
              "Removal names the rule rather than an id, so it is idempotent and script-safe, and the access "
              "drill-down prints the exact command for every rule it lists.")
        .with(kRemoveArgs)
        .runs(nullptr),
    cmd("revoke",
        "Drop a node's ALLOW rules from an endpoint's chain. Never widens: it deletes those rules and touches nothing "
        "else, so removing the last one leaves the endpoint on the mode `allow` set — closed, refusing every "
        "unsolicited sender it has no rule for. `open` is the widening verb")
        .with(kRevokeArgs)
        .runs(nullptr),
    cmd("open", "Delete an endpoint's restriction entirely — back to default-open").with(kOpenArgs).runs(nullptr),
};

constexpr CommandSpec kNodeAccessActions[3] = {
    cmd("allow", "Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`")
        .full("Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`.\n\n"
              "NOT a whitelist and NOT a mode change: the chain is strict first-match and bottoms at implicit-open, "
              "so this admits the named subject without excluding anyone else, and it leaves every mode exactly as "
              "it found it.")
        .with(kNodeAllowArgs)
        .runs(nullptr),
    cmd("deny", "Refuse a subject node-wide, or for one endpoint with `--for`").with(kNodeOtherArgs).runs(nullptr),
    cmd("remove", "Remove a rule by restating it — node-wide, or for one endpoint").with(kNodeOtherArgs).runs(nullptr),
};

}  // namespace kiv::cli

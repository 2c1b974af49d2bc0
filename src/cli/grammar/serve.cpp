// The `serve` group: local files and directories served over node-prefixed HTTP.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr ArgSpec kAddArgs[] = {
    pos("path").req().path(),
    opt("as_name", "Choose a served name; collisions receive a stable numbered suffix").as("as").value("NAME"),
};
constexpr ArgSpec kRmArgs[] = {pos("name_or_id").req()};

constexpr CommandSpec kServeSubs[] = {
    cmd("add",
        "Serve a file or directory at its current path. Edits are visible; removing the source makes its URL answer "
        "not found")
        .with(kAddArgs),
    cmd("rm", "Stop serving an entry by name or id. Does not delete the source").with(kRmArgs),
    cmd("list", "List exposed paths and their URLs. Supports --json"),
};

}  // namespace

constexpr CommandSpec kServeCommand = cmd("serve", "Register local files and directories for node-prefixed HTTP serving")
                                          .required_subs(kServeSubs)
                                          .runs(nullptr, DaemonUse::Start);

}  // namespace kiv::cli

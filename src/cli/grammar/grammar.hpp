// The command grammar of `kiv`: the root command with the global --json, the
// registry of the 23 top-level commands, and the table of each command group
// (one file per group under src/cli/grammar/). The verb entries of the tables
// name the handlers that dispatch (cli/dispatch.hpp) runs.
#pragma once

#include <string>
#include <string_view>

#include "cli/argparse/help.hpp"
#include "cli/argparse/decl.hpp"

namespace kiv::cli {

// The root command "kiv" (version, description, --json, the top-level commands).
const argparse::CommandSpec& cli_command();
// What the program adds to help screens: the grouped top-level listing and
// the after-help texts known at run time.
const argparse::HelpHooks& help_hooks();
// The template of the top-level help: user commands, then agent commands.
std::string help_template(const argparse::Level& root);
// The after-help text of the command at `path`, if any.
std::string_view after_help_for(std::string_view path);

// Top-level commands, one table each.
extern const argparse::CommandSpec kSendCommand;
extern const argparse::CommandSpec kRingCommand;
extern const argparse::CommandSpec kSealCommand;
extern const argparse::CommandSpec kReadyCommand;
extern const argparse::CommandSpec kWhoamiCommand;
extern const argparse::CommandSpec kSubnetCommand;
extern const argparse::CommandSpec kHowToCommand;
extern const argparse::CommandSpec kEndpointCommand;
extern const argparse::CommandSpec kRcCommand;
extern const argparse::CommandSpec kGoCommand;
extern const argparse::CommandSpec kGrantCommand;
extern const argparse::CommandSpec kAdapterCommand;
extern const argparse::CommandSpec kShellCommand;
extern const argparse::CommandSpec kNotifCommand;
extern const argparse::CommandSpec kUpdateCommand;
extern const argparse::CommandSpec kDocsCommand;
extern const argparse::CommandSpec kServeCommand;
extern const argparse::CommandSpec kInstallCommand;
extern const argparse::CommandSpec kApiCommand;
extern const argparse::CommandSpec kNodeCommand;
extern const argparse::CommandSpec kKnockCommand;
extern const argparse::CommandSpec kKivCommand;
extern const argparse::CommandSpec kSpoolAuditCommand;

// The access-rule actions under `endpoint access` and `node access`.
extern const argparse::CommandSpec kEndpointAccessActions[5];
extern const argparse::CommandSpec kNodeAccessActions[3];

}  // namespace kiv::cli

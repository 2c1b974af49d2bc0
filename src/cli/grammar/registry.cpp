// The registry: the root command "kiv" with its global --json and the 23
// top-level commands in declaration order, the grouped top-level help, and
// the help texts that are attached to commands at run time.
#include <algorithm>
#include <array>
#include <vector>

#include "cli/grammar/grammar.hpp"
#include "cli/precheck.hpp"
#include "store/trust/surface.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

// The commands agents and harness adapters use; every other listed command is a user command.
constexpr std::array<std::string_view, 9> kAgentCommands = {"api",  "endpoint", "how-to", "ready", "ring",
                                                            "seal", "send",     "shell",  "whoami"};

constexpr ArgSpec kRootArgs[] = {
    flag("json",
         "Emit machine-readable JSON instead of the human view. Honored by the read/status commands (list, whoami, "
         "status, description, role, the *-list queries, how-to); action commands ignore it")
        .global_(),
};

constexpr const CommandSpec* kTopLevel[] = {
    &kSendCommand,  &kRingCommand,    &kSealCommand,    &kReadyCommand,   &kWhoamiCommand,  &kSubnetCommand,
    &kHowToCommand, &kEndpointCommand, &kRcCommand,     &kGoCommand,      &kGrantCommand,   &kAdapterCommand,
    &kShellCommand, &kNotifCommand,   &kUpdateCommand,  &kDocsCommand,    &kServeCommand,   &kInstallCommand,
    &kApiCommand,   &kNodeCommand,    &kKnockCommand,   &kKivCommand,     &kSpoolAuditCommand,
};

constexpr CommandSpec kRoot =
    cmd("kiv",
        "kiv — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent lifecycle, "
        "terminal hosting, P2P networking, seamless self-update. Docs: http://localhost:5474 (kiv docs url)")
        .versioned(KIV_VERSION)
        .with(kRootArgs)
        .refs(kTopLevel);

// Commands whose help ends with the table of control surfaces.
constexpr std::array<std::string_view, 14> kSurfaceTablePaths = {
    "knock",           "knock send",            "knock approve",        "knock new-code",
    "knock list",      "endpoint access",       "endpoint access allow", "endpoint access deny",
    "endpoint access remove",                   "node access",           "node access allow",
    "node access deny", "node access remove",   "subnet create",
};
// Commands whose help ends with the monic trigger kinds.
constexpr std::array<std::string_view, 3> kTriggerKindPaths = {"endpoint monic", "endpoint monic add",
                                                               "endpoint monic update"};
constexpr std::string_view kTriggerKindsHelp =
    "Trigger kinds:\n"
    "  sender — the proven sender id (evaluated today)\n"
    "  content — the message body (evaluated today)\n"
    "  json — a custom payload (evaluated today)\n"
    "  user-input — what you type (evaluated today)\n"
    "  agent-output — what the agent writes (evaluated today)\n";

constexpr HelpHooks kHooks{help_template, after_help_for};

}  // namespace

const CommandSpec& cli_command() { return kRoot; }

const HelpHooks& help_hooks() { return kHooks; }

std::string help_template(const Level& root) {
  std::vector<ListingRow> user, agent;
  std::size_t width = 0;
  for (const auto& s : root.subs()) {
    if (s.spec->hidden) continue;
    std::string description(s.spec->about);
    if (!s.spec->alias.empty()) description += " [aliases: " + std::string(s.spec->alias) + "]";
    bool is_agent = std::find(kAgentCommands.begin(), kAgentCommands.end(), s.spec->name) != kAgentCommands.end();
    (is_agent ? agent : user).emplace_back(s.spec->name, std::move(description));
    width = std::max(width, s.spec->name.size());
  }
  std::sort(user.begin(), user.end());
  std::sort(agent.begin(), agent.end());
  return "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\nUser commands:\n" +
         help_listing_lines(user, width) + "\nAgent commands:\n" + help_listing_lines(agent, width) +
         "\nOptions:\n{options}{after-help}";
}

std::string_view after_help_for(std::string_view path) {
  if (std::find(kSurfaceTablePaths.begin(), kSurfaceTablePaths.end(), path) != kSurfaceTablePaths.end()) {
    static const std::string surface_table = access::surface_table_rows();
    return surface_table;
  }
  if (std::find(kTriggerKindPaths.begin(), kTriggerKindPaths.end(), path) != kTriggerKindPaths.end()) {
    return kTriggerKindsHelp;
  }
  return {};
}

}  // namespace kiv::cli

#include "cli/dispatch.hpp"

#include <optional>
#include <string>

#include "base/out.hpp"
#include "cli/verbs/node.hpp"

namespace kiv::cli {

namespace {

constexpr std::string_view kProductLongName = "kiv-core — a harness-independent core for AI coding agents";
constexpr int kRefusedExitCode = 1;

int not_built(std::string_view what) {
  out::eprintln("NOT_BUILT: " + std::string(what) + " is not built yet — nothing was done");
  return kRefusedExitCode;
}

// The verb's daemon policy: a verb that needs the daemon gets it started
// first (a failed start ends it, or only warns where the table says so); a
// verb that merely talks to a running daemon copes with one that is down.
std::optional<int> apply_daemon_policy(argparse::DaemonUse use) {
  switch (use) {
    case argparse::DaemonUse::None:
    case argparse::DaemonUse::Running: return std::nullopt;
    case argparse::DaemonUse::Start: return ensure_daemon_for_verb();
    case argparse::DaemonUse::StartOrWarn: (void)ensure_daemon_for_verb(); return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int dispatch(const argparse::Matches& root) {
  const argparse::Matches* verb = nullptr;
  std::string path, verb_path;
  for (const auto* m = root.sub(); m; m = m->sub()) {
    if (!path.empty()) path += ' ';
    path += m->spec().name;
    if (m->spec().verb) {
      verb = m;
      verb_path = path;
    }
  }
  if (!verb || !verb->spec().handler) return not_built("`kiv " + (verb ? verb_path : path) + "`");
  if (auto refused = apply_daemon_policy(verb->spec().daemon)) return *refused;
  return verb->spec().handler(Invocation{root, *verb, verb_path, root.flag("json")});
}

int cmd_kiv(const Invocation&) {
  out::println(kProductLongName);
  return 0;
}

}  // namespace kiv::cli

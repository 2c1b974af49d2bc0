#include "cli/dispatch.hpp"

#include <optional>
#include <string>

#include "base/out.hpp"

namespace kiv::cli {

namespace {

constexpr std::string_view kProductLongName = "kiv-core — a harness-independent core for AI coding agents";
constexpr int kRefusedExitCode = 1;

int not_built(std::string_view what) {
  out::eprintln("NOT_BUILT: " + std::string(what) + " is not built yet — nothing was done");
  return kRefusedExitCode;
}

// The verb's daemon policy. The daemon start-up is not part of this build
// yet, so a verb that needs the daemon is refused until it is.
std::optional<int> apply_daemon_policy(argparse::DaemonUse use, std::string_view path) {
  if (use == argparse::DaemonUse::None) return std::nullopt;
  return not_built("the daemon start-up that `kiv " + std::string(path) + "` needs");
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
  if (auto refused = apply_daemon_policy(verb->spec().daemon, verb_path)) return *refused;
  return verb->spec().handler(Invocation{root, *verb, verb_path, root.flag("json")});
}

int cmd_kiv(const Invocation&) {
  out::println(kProductLongName);
  return 0;
}

}  // namespace kiv::cli

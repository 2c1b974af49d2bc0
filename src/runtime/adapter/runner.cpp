#include "runtime/adapter/runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "proto/emit.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/trust/access_admit.hpp"
#include "store/node/perch.hpp"

namespace kiv::runtime {

namespace fs = std::filesystem;

namespace {

// Taken out of the daemon's and the brain's own environment at start. The
// first three are the calling session's identity, which no spawned role may
// inherit or receive.
constexpr std::array<std::string_view, 6> kScrubbedAtStart = {
    "KIV_ENDPOINT_ID",        "DAZ_SESSION_ID",           "KIV_AGENT_ID",
    "KIV_INJECT_VERIFY_ECHO", "KIV_INJECT_FORCE_ECHO_MISS", "KIV_TEST_RESIZE_WINDOW_MS"};
constexpr auto kIdentityVars = std::span(kScrubbedAtStart).first<3>();
// What a role's `recursion_guard_env` variable is set to.
constexpr std::string_view kRecursionGuardValue = "1";

// A role's environment edits, in this order: its removals, the runtime's
// variables, its recursion guard, the identity removals. A later edit of a
// name overrides an earlier one; names compare regardless of ASCII case.
void edit_role_env(process::Command& cmd, const manifest::SessionRole& role,
                   const std::map<std::string, std::string>& env) {
  cmd.fold_env_names = true;
  auto drop_set = [&](std::string_view name) {
    std::erase_if(cmd.env_add, [&](const auto& kv) { return process::same_env_name(kv.first, name, true); });
  };
  auto unset = [&](std::string_view name) {
    drop_set(name);
    cmd.env_remove.emplace_back(name);
  };
  auto set = [&](const std::string& name, std::string value) {
    drop_set(name);
    cmd.env_add.emplace_back(name, std::move(value));
  };
  for (const auto& name : role.env_remove) unset(name);
  for (const auto& [name, value] : env) set(name, value);
  if (role.recursion_guard_env) set(*role.recursion_guard_env, std::string(kRecursionGuardValue));
  for (const auto name : kIdentityVars) unset(name);
}

// Feeds, collects and waits for a prepared command within `budget`.
std::expected<BoundedOutput, RuntimeError> wait_bounded(process::Command cmd, std::string label,
                                                        std::chrono::nanoseconds budget,
                                                        std::optional<std::string_view> input) {
  // Dies with us should kiv end mid-run (the calling thread waits throughout).
  cmd.die_with_creator = true;
  auto run = process::run_capture(std::move(cmd), std::chrono::ceil<std::chrono::milliseconds>(budget), input);
  if (!run) {
    if (run.error().is(ETIMEDOUT)) return std::unexpected(RuntimeError::timeout(std::move(label), budget));
    return std::unexpected(RuntimeError::spawn(run.error()));
  }
  auto text = [](std::string& bytes) { return utf8::is_valid(bytes) ? std::move(bytes) : std::string(); };
  BoundedOutput output{text(run->out), text(run->err), std::nullopt};
  if (run->status.signal == 0) output.exit_code = run->status.code;
  return output;
}

// The first word as the program (resolved against `dir` when given, else
// found on PATH at start), the rest as its arguments, in a group of its own.
process::Command command_of(std::vector<std::string> argv, const std::optional<fs::path>& dir) {
  process::Command cmd;
  cmd.program = dir ? resolve_program_token(argv.front(), *dir) : argv.front();
  cmd.search_path = true;
  cmd.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  cmd.detach = process::Detach::NewGroup;
  return cmd;
}

}  // namespace

bool bounded_output_succeeded(const BoundedOutput& output) { return output.exit_code == 0; }

AdapterRuntime runtime_for_manifest(manifest::Manifest manifest) { return AdapterRuntime(std::move(manifest)); }

AdapterRuntime runtime_with_adapter_dir(manifest::Manifest manifest, fs::path adapter_dir) {
  AdapterRuntime rt(std::move(manifest));
  rt.adapter_dir_ = std::move(adapter_dir);
  return rt;
}

AdapterRuntime AdapterRuntime::with_cwd(fs::path cwd) && {
  cwd_ = std::move(cwd);
  return std::move(*this);
}

AdapterRuntime AdapterRuntime::with_env(std::map<std::string, std::string> env) && {
  env_ = std::move(env);
  return std::move(*this);
}

AdapterRuntime AdapterRuntime::with_endpoint_id(std::string endpoint_id) && {
  endpoint_id_ = std::move(endpoint_id);
  return std::move(*this);
}

std::expected<const manifest::SessionRole*, RuntimeError> find_session_role(const manifest::Manifest& manifest,
                                                                            std::string_view role) {
  for (const auto& declared : manifest::session_roles(manifest.session)) {
    if (declared.name == role) return declared.role;
  }
  return std::unexpected(RuntimeError::no_such_role(std::string(role)));
}

std::expected<process::Command, RuntimeError> AdapterRuntime::build_role_command(const manifest::SessionRole& role,
                                                                                 const KeyMap& keys) const {
  KeyMap filled = keys;
  add_adapter_keys(filled, adapter_dir_, std::nullopt);
  auto argv = template_argv(role.command, filled);
  if (!argv) return std::unexpected(argv.error());
  if (argv->empty()) return std::unexpected(RuntimeError::empty_command());
  process::Command cmd = command_of(std::move(*argv), adapter_dir_);

  if (endpoint_id_ == access::kEngineRoomId) {
    // The engine room never runs where a manifest points it.
    cmd.cwd = perch::engine_room_cwd_path();
    if (role.cwd) {
      emit::emit_line("ER_CWD_FORCED: manifest role cwd " + json::debug_quoted(*role.cwd) +
                      " IGNORED for the engine room — it always launches from its own sequestered dir " +
                      cmd.cwd->string());
    }
  } else if (role.cwd) {
    auto dir = substitute_template(*role.cwd, filled);
    if (!dir) return std::unexpected(dir.error());
    cmd.cwd = fs::path(std::move(*dir));
  } else {
    cmd.cwd = cwd_;
  }
  edit_role_env(cmd, role, env_);
  return cmd;
}

std::expected<process::Command, RuntimeError> AdapterRuntime::role_command(std::string_view role,
                                                                           const KeyMap& keys) const {
  auto found = find_session_role(manifest_, role);
  if (!found) return std::unexpected(found.error());
  return build_role_command(**found, keys);
}

std::expected<std::uint32_t, RuntimeError> AdapterRuntime::spawn_role_detached(std::string_view role,
                                                                               const KeyMap& keys) const {
  auto cmd = role_command(role, keys);
  if (!cmd) return std::unexpected(cmd.error());
  // Re-parented at once: it outlives us, and nobody here has to reap it.
  cmd->detach = process::Detach::DoubleFork;
  auto child = process::start(*cmd);
  if (!child) return std::unexpected(RuntimeError::spawn(child.error()));
  return static_cast<std::uint32_t>(child->pid());
}

std::expected<SpawnedRole, RuntimeError> AdapterRuntime::spawn_role(std::string_view role, const KeyMap& keys) const {
  auto cmd = role_command(role, keys);
  if (!cmd) return std::unexpected(cmd.error());
  auto child = process::start(*cmd);
  if (!child) return std::unexpected(RuntimeError::spawn(child.error()));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  return SpawnedRole{std::move(*child), pid};
}

std::expected<BoundedOutput, RuntimeError> AdapterRuntime::run_role_bounded(
    std::string_view role, const KeyMap& keys, std::chrono::nanoseconds budget,
    std::optional<std::string_view> input) const {
  auto found = find_session_role(manifest_, role);
  if (!found) return std::unexpected(found.error());
  auto cmd = build_role_command(**found, keys);
  if (!cmd) return std::unexpected(cmd.error());
  auto label = substitute_template((*found)->command, keys);
  if (!label) return std::unexpected(label.error());
  return wait_bounded(std::move(*cmd), std::move(*label), budget, input);
}

std::expected<BoundedOutput, RuntimeError> run_bounded(std::string_view tmpl, const KeyMap& keys,
                                                       std::chrono::nanoseconds budget,
                                                       std::optional<std::string_view> input,
                                                       const std::optional<fs::path>& install_dir) {
  auto argv = template_argv(tmpl, keys);
  if (!argv) return std::unexpected(argv.error());
  if (argv->empty()) return std::unexpected(RuntimeError::empty_command());
  std::string label = argv->front();
  for (auto arg = argv->begin() + 1; arg != argv->end(); ++arg) label += " " + *arg;
  return wait_bounded(command_of(std::move(*argv), install_dir), std::move(label), budget, input);
}

std::expected<BoundedOutput, RuntimeError> run_bounded_on_path(std::string_view tmpl, const KeyMap& keys,
                                                               std::chrono::nanoseconds budget,
                                                               std::optional<std::string_view> input) {
  return run_bounded(tmpl, keys, budget, input, std::nullopt);
}

void scrub_inherited_session_env() {
  for (const auto name : kScrubbedAtStart) ::unsetenv(std::string(name).c_str());
}

}  // namespace kiv::runtime

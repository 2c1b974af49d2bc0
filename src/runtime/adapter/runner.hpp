// The adapter runtime: an adapter's session roles and bare command templates
// turned into processes.
//
// An `AdapterRuntime` holds one adapter's manifest and spawn context (install
// directory, default working directory, endpoint id, environment map). It
// builds a role's process from the role's command template (strict
// substitution, program resolved against the install directory, then the
// PATH search), its working directory (the engine room always starts in its
// own sequestered directory) and an edited copy of our environment (the
// role's removals, the runtime's variables, the recursion guard, and last
// the calling session's identity variables taken away, whatever set them).
// It then starts the process detached, attached, or bounded by a time budget.
//
// Every process it starts leads a process group of its own; a bounded run
// feeds its input, collects both output streams and, at its budget, kills
// the process with everything it started. A detached role is not our child
// (it is re-parented at once), so nothing here has to reap it later.
//
// Operations never change the runtime: one runtime may serve several threads
// at once. Each bounded run blocks its calling thread until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "runtime/adapter/template.hpp"
#include "runtime/manifest/model.hpp"

namespace kiv::runtime {

// A started role: whoever holds it may wait for it or kill it (its whole
// group: `child.pid()` leads it); dropping it neither waits nor kills.
struct SpawnedRole {
  process::Child child;
  std::uint32_t pid = 0;
};

// What a bounded run produced. A stream that is not UTF-8 as a whole is
// empty; `exit_code` is none when a signal ended the process.
struct BoundedOutput {
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> exit_code;
};

// Exit code present and 0.
bool bounded_output_succeeded(const BoundedOutput& output);

// The operations through which the rest of kiv runs an adapter's roles.
class RoleRunner {
 public:
  virtual ~RoleRunner() = default;

  // Starts the role with no standard streams and lets it go: its pid.
  virtual std::expected<std::uint32_t, RuntimeError> spawn_role_detached(std::string_view role,
                                                                         const KeyMap& keys) const = 0;
  // Starts the role with no standard streams and hands over the process.
  virtual std::expected<SpawnedRole, RuntimeError> spawn_role(std::string_view role, const KeyMap& keys) const = 0;
  // Runs the role within `budget`, `input` (when given) on its standard input.
  virtual std::expected<BoundedOutput, RuntimeError> run_role_bounded(std::string_view role, const KeyMap& keys,
                                                                      std::chrono::nanoseconds budget,
                                                                      std::optional<std::string_view> input) const = 0;

  std::expected<BoundedOutput, RuntimeError> run_role_bounded_default(std::string_view role, const KeyMap& keys,
                                                                      std::chrono::nanoseconds budget) const {
    return run_role_bounded(role, keys, budget, std::nullopt);
  }
};

class AdapterRuntime final : public RoleRunner {
 public:
  // Builders: each replaces one field of a runtime it consumes.
  AdapterRuntime with_cwd(std::filesystem::path cwd) &&;
  AdapterRuntime with_env(std::map<std::string, std::string> env) &&;
  AdapterRuntime with_endpoint_id(std::string endpoint_id) &&;

  // The role's process, not yet started: argv from the command (with
  // "adapter_dir" from this runtime unless `keys` has it), the program
  // resolved, the working directory and the environment edits. For the
  // engine room a declared `cwd` is ignored with one ER_CWD_FORCED notice.
  std::expected<process::Command, RuntimeError> build_role_command(const manifest::SessionRole& role,
                                                                   const KeyMap& keys) const;

  std::expected<std::uint32_t, RuntimeError> spawn_role_detached(std::string_view role,
                                                                 const KeyMap& keys) const override;
  std::expected<SpawnedRole, RuntimeError> spawn_role(std::string_view role, const KeyMap& keys) const override;
  // The time-out label is the role's command filled from `keys` alone, so a
  // command that needs the runtime's `{adapter_dir}` fails here unless
  // `keys` holds "adapter_dir".
  std::expected<BoundedOutput, RuntimeError> run_role_bounded(std::string_view role, const KeyMap& keys,
                                                              std::chrono::nanoseconds budget,
                                                              std::optional<std::string_view> input) const override;

 private:
  friend AdapterRuntime runtime_for_manifest(manifest::Manifest manifest);
  friend AdapterRuntime runtime_with_adapter_dir(manifest::Manifest manifest, std::filesystem::path adapter_dir);
  explicit AdapterRuntime(manifest::Manifest manifest) : manifest_(std::move(manifest)) {}

  std::expected<process::Command, RuntimeError> role_command(std::string_view role, const KeyMap& keys) const;

  manifest::Manifest manifest_;
  std::optional<std::filesystem::path> adapter_dir_;
  std::optional<std::filesystem::path> cwd_;
  std::optional<std::string> endpoint_id_;
  std::map<std::string, std::string> env_;
};

// A runtime with no install directory, default working directory or
// endpoint id, and no environment variables of its own.
AdapterRuntime runtime_for_manifest(manifest::Manifest manifest);
// The same with the adapter's install directory.
AdapterRuntime runtime_with_adapter_dir(manifest::Manifest manifest, std::filesystem::path adapter_dir);

// The declared role named exactly `role` (self, resume, psyche_init,
// psyche_resume, echo_commune, signoff or notif); borrows from `manifest`.
std::expected<const manifest::SessionRole*, RuntimeError> find_session_role(const manifest::Manifest& manifest,
                                                                            std::string_view role);

// A bare template run within `budget` in our working directory and
// environment: program resolved against `install_dir` when given, then
// looked up on PATH. The time-out label is the filled argv joined by spaces.
std::expected<BoundedOutput, RuntimeError> run_bounded(std::string_view tmpl, const KeyMap& keys,
                                                       std::chrono::nanoseconds budget,
                                                       std::optional<std::string_view> input,
                                                       const std::optional<std::filesystem::path>& install_dir);
std::expected<BoundedOutput, RuntimeError> run_bounded_on_path(std::string_view tmpl, const KeyMap& keys,
                                                               std::chrono::nanoseconds budget,
                                                               std::optional<std::string_view> input);

// Removes the calling session's identity and the injection test switches
// from this process's environment. Call at start, before any thread runs.
void scrub_inherited_session_env();

}  // namespace kiv::runtime

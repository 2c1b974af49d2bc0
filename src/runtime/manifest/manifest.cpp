#include "runtime/manifest/manifest.hpp"

#include <algorithm>

namespace kiv::manifest {

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::Parse: return "manifest parse error: " + reader.text();
    case Kind::Invalid: return "manifest invalid: " + detail;
    case Kind::MissingProfile: return "unknown adapter profile '" + detail + "'";
  }
  return detail;
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  auto manifest = toml_source::read_document<Manifest>(text);
  if (!manifest) return std::unexpected(ManifestError::parse(std::move(manifest.error())));
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

std::expected<Manifest, ManifestError> read_manifest(const toml_source::Value& tree) {
  auto manifest = toml_source::read_value<Manifest>(tree);
  if (!manifest) return std::unexpected(ManifestError::parse(std::move(manifest.error())));
  return std::move(*manifest);
}

toml_source::Value write_manifest(const Manifest& manifest) { return toml_source::write(manifest); }

const nlohmann::ordered_json& manifest_schema() {
  static const nlohmann::ordered_json schema = toml_source::schema<Manifest>();
  return schema;
}

std::vector<RoleRef> session_roles(const Session& session) {
  const std::pair<std::string_view, const std::optional<SessionRole>*> all[] = {
      {"self", &session.self},
      {"resume", &session.resume},
      {"psyche_init", &session.psyche_init},
      {"psyche_resume", &session.psyche_resume},
      {"echo_commune", &session.echo_commune},
      {"signoff", &session.signoff},
      {"notif", &session.notif},
  };
  std::vector<RoleRef> out;
  for (const auto& [name, role] : all) {
    if (*role) out.push_back({name, &**role});
  }
  return out;
}

std::chrono::seconds invocation_budget(const SessionRole* role) {
  const uint64_t declared =
      role && role->invocation_budget_secs ? *role->invocation_budget_secs : DEFAULT_INVOCATION_BUDGET_SECS;
  return std::chrono::seconds(std::min(declared, MAX_INVOCATION_BUDGET_SECS));
}

std::string_view display_name(OverCap value) { return value == OverCap::Reject ? "Reject" : "Approve"; }

std::string_view display_name(ShellApproval value) {
  switch (value) {
    case ShellApproval::None: return "None";
    case ShellApproval::Remembered: return "Remembered";
    case ShellApproval::Always: return "Always";
  }
  return {};
}

}  // namespace kiv::manifest

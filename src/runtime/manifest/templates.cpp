// The session-role template checks run at registration: placeholders closed
// and fillable for their role, declared keys fillable, no role stripping a
// variable that [env] reads, [env] values filled from the common catalogue
// only. A retired role is never spawned: its faults are warnings.
#include <algorithm>

#include "proto/emit.hpp"
#include "runtime/adapter/template.hpp"
#include "runtime/manifest/manifest.hpp"

namespace kiv::manifest {

namespace {

using runtime::is_catalog_key;
using runtime::is_fillable_key;

// The placeholders of a template, and whether a "{" had no "}" after it
// (the names after that one are not listed).
struct Scan {
  std::vector<std::string> keys;
  bool unterminated = false;
};

Scan scan(std::string_view text) {
  return Scan{runtime::template_placeholders(text), runtime::find_unterminated_placeholder(text)};
}

std::unexpected<ManifestError> refuse(std::string message) {
  return std::unexpected(ManifestError::invalid(std::move(message)));
}

void warn_retired(const Manifest& m, std::string_view role_name, const SessionRole& role) {
  const std::string prefix = "MANIFEST_DEAD_KEY:" + m.adapter.name + ": [session." + std::string(role_name) + "] ";
  const Scan command = scan(role.command);
  const Scan cwd = role.cwd ? scan(*role.cwd) : Scan{};
  std::vector<std::string> keys = command.keys;
  keys.insert(keys.end(), cwd.keys.begin(), cwd.keys.end());
  keys.insert(keys.end(), role.keys.begin(), role.keys.end());
  for (const auto& key : keys) {
    if (is_fillable_key(role_name, key)) continue;
    emit::emit_line(prefix + "references `{" + key +
                    "}`, not a fillable key — this role is retired (never spawned); remove the dead reference");
  }
  if (command.unterminated || cwd.unterminated) {
    emit::emit_line(prefix + "has an unterminated `{` — this role is retired (never spawned); fix or remove the template");
  }
}

std::expected<void, ManifestError> check_active(const Manifest& m, std::string_view role_name, const SessionRole& role) {
  const std::string table = "[session." + std::string(role_name) + "] ";
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"command", &role.command}, {"cwd", role.cwd ? &*role.cwd : nullptr}};
  for (const auto& [field, text] : fields) {
    if (!text) continue;
    const Scan s = scan(*text);
    if (s.unterminated) {
      return refuse(table + std::string(field) + ": unterminated `{` — every placeholder needs a closing `}`");
    }
    for (const auto& key : s.keys) {
      if (is_fillable_key(role_name, key)) continue;
      return refuse(table + std::string(field) + ": `{" + key +
                    "}` is not a substitution key kiv-core can fill for this role — retired or misspelled? "
                    "(`adapter add`/`update` refuses it before registering)");
    }
  }
  for (const auto& key : role.keys) {
    if (!is_fillable_key(role_name, key)) {
      return refuse(table + "keys: declared `{" + key + "}` is not a substitution key kiv-core can fill for this role");
    }
  }
  for (const auto& var : role.env_remove) {
    const auto entry = m.env.find(var);
    if (entry != m.env.end() && entry->second.direction == EnvDirection::Read) {
      return refuse(table + "env_remove strips `" + var + "`, but [env." + var +
                    "] is direction = \"read\" (captured + threaded onto the spawn env) — a var cannot be both "
                    "stripped and threaded");
    }
  }
  return {};
}

}  // namespace

std::expected<void, ManifestError> check_role_templates(const Manifest& m) {
  for (const auto& [name, role] : session_roles(m.session)) {
    if (std::ranges::find(RETIRED_ROLES, name) != RETIRED_ROLES.end()) {
      warn_retired(m, name, *role);
    } else if (auto r = check_active(m, name, *role); !r) {
      return r;
    }
  }
  for (const auto& [var, entry] : m.env) {
    if (!entry.value) continue;
    const Scan s = scan(*entry.value);
    if (s.unterminated) return refuse("[env." + var + "] value: unterminated `{` — every placeholder needs a closing `}`");
    for (const auto& key : s.keys) {
      if (!is_catalog_key(key)) {
        return refuse("[env." + var + "] value: `{" + key +
                      "}` is not a substitution key kiv-core can fill (retired or misspelled?)");
      }
    }
  }
  return {};
}

}  // namespace kiv::manifest

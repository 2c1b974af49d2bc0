// The cross-key rules of a manifest, tested in a fixed order; the first one
// that fails is the only one reported. A rule whose section is absent is
// skipped; "blank" is empty or Unicode white space only.
#include <string>

#include "base/timefmt.hpp"
#include "base/utf8.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/node/serving.hpp"

namespace kiv::manifest {

namespace {

using Check = std::expected<void, ManifestError>;

std::unexpected<ManifestError> refuse(std::string message) {
  return std::unexpected(ManifestError::invalid(std::move(message)));
}

bool blank(std::string_view s) { return utf8::is_blank(s); }

// The served-files test of an adapter's served name: safe, and not a route
// of the docs server (compared case-sensitively).
bool servable(std::string_view name) {
  return serving::is_safe_served_name(name) && !timefmt::is_reserved_route_name(name);
}

Check check_adapter(const Manifest& m) {
  const Adapter& a = m.adapter;
  const std::string quoted = "'" + a.name + "'";
  if (blank(a.name)) return refuse("adapter.name must not be empty");
  if (blank(a.version)) return refuse("adapter " + quoted + ": version must not be empty");
  if (a.web_short_path && !servable(*a.web_short_path)) {
    return refuse("adapter.web_short_path must be a safe, non-reserved served name");
  }
  if (a.kind == AdapterKind::Shell && !m.shell) {
    return refuse("shell adapter " + quoted + " is missing its [shell] section");
  }
  if (a.kind == AdapterKind::Harness && m.shell) {
    return refuse("harness adapter " + quoted + " must not declare a [shell] section (set kind = \"shell\")");
  }
  if (const auto& s = m.service) {
    if (blank(s->command)) {
      return refuse("adapter " + quoted +
                    ": [service].command must not be empty — a declared service means kiv-core owns and "
                    "supervises a process");
    }
    if (s->stop_grace_ms == 0) {
      return refuse("adapter " + quoted +
                    ": [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a grace "
                    "deadline, and a zero grace leaves no window to exit in");
    }
  }
  return {};
}

Check check_shell(const Shell& shell) {
  if (shell.tunnel.protocol && !shell.tunnel.enable) {
    return refuse(
        "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled tunnel's "
        "opaque wire");
  }
  for (const auto& [op, cap] : shell.capabilities) {
    if (cap.class_key && cap.require_approval == ShellApproval::None) {
      return refuse("[shell.capabilities." + op +
                    "]: `class_key` needs a gated `require_approval` (remembered|always) — a class key only "
                    "scopes a grant");
    }
  }
  return {};
}

Check check_history_digest(const Manifest& m) {
  if (const auto& h = m.history) {
    if (h->strategy == HistoryStrategy::LocateNormalize && (!h->locate_template || !h->normalize_command)) {
      return refuse("[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`");
    }
    if (h->strategy == HistoryStrategy::Fetcher && !h->fetcher) {
      return refuse("[history] strategy = \"fetcher\" requires `fetcher`");
    }
  }
  if (const auto& d = m.digest) {
    if (blank(d->extractor)) return refuse("[digest] requires a non-empty `extractor` command");
    const bool history_locates = m.history && m.history->locate_template;
    if (d->strategy == DigestStrategy::LocateNormalize && !d->source && !history_locates) {
      return refuse(
          "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] `locate_template` "
          "to read from (use strategy = \"fetcher\" if the extractor locates itself; a log-less adapter pushes "
          "via `api digest-entry` and declares no [digest])");
    }
    if (d->window_turns == 0u) return refuse("[digest] `window_turns` must be greater than 0");
  }
  return {};
}

Check check_translation(const IdleTranslationBinary& t) {
  if (t.command && t.path) {
    return refuse(
        "[message-idle-translation-binary] declare exactly one of `command` or `path` (both set; `path` is "
        "deprecated — prefer `command`)");
  }
  if (t.command && blank(*t.command)) return refuse("[message-idle-translation-binary] `command` must be non-empty");
  if (t.path && blank(*t.path)) {
    return refuse(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation "
        "binary)");
  }
  return {};
}

Check check_env(const std::map<std::string, EnvVar>& env) {
  for (const auto& [var, entry] : env) {
    if (entry.direction == EnvDirection::Inject && !entry.value) {
      return refuse("[env." + var + "] direction = \"inject\" requires a `value`");
    }
  }
  return {};
}

Check check_update(const Update& u) {
  switch (u.avenue) {
    case UpdateAvenue::Delegated:
      if (!u.command) return refuse("[update] avenue = \"delegated\" requires `command`");
      break;
    case UpdateAvenue::FilePull:
      if (!u.repo) return refuse("[update] avenue = \"file_pull\" requires `repo`");
      if (!u.signing_key) return refuse("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
      break;
    case UpdateAvenue::GhRelease:
      if (!u.repo) {
        return refuse("[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)");
      }
      break;
  }
  if (u.post && blank(u.post->command)) {
    return refuse("[update.post] `command` must be non-empty (omit the table for no post-step)");
  }
  return {};
}

}  // namespace

std::expected<void, ManifestError> validate_manifest(const Manifest& m) {
  if (auto r = check_adapter(m); !r) return r;
  if (m.shell) {
    if (auto r = check_shell(*m.shell); !r) return r;
  }
  if (auto r = check_history_digest(m); !r) return r;
  if (m.message_idle_translation_binary) {
    if (auto r = check_translation(*m.message_idle_translation_binary); !r) return r;
  }
  if (auto r = check_env(m.env); !r) return r;
  if (m.update) return check_update(*m.update);
  return {};
}

}  // namespace kiv::manifest

#include "runtime/adapter/template.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/utf8.hpp"

namespace kiv::runtime {

namespace fs = std::filesystem;

namespace {

// The keys every session-role template may use, in catalogue order.
constexpr std::array<std::string_view, 13> kCatalogKeys = {
    "id",     "adapter_name", "adapter_dir",         "session_id", "parent_session_id", "session_name", "node",
    "subnet", "parent_pid",   "psyche_context_file", "link_token", "source",            "agent_type"};
// The further keys of the role "notif", filled by the notification path.
constexpr std::array<std::string_view, 4> kNotifKeys = {"notif_id", "notif_from", "notif_subnet", "notif_body"};
// How many characters after an unterminated `{` name it in the error.
constexpr std::size_t kUnterminatedKeyChars = 16;

// One step of the placeholder walk: the text before the next `{`, and the
// placeholder after it (none when the text has no `{`; `closed` false when
// no `}` follows).
struct Step {
  std::string_view before;
  bool found = false;
  bool closed = false;
  std::string_view name;  // when closed
  std::string_view rest;  // after the `}`, or after the `{` when not closed
};

Step next_placeholder(std::string_view text) {
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return Step{text};
  const std::string_view after = text.substr(open + 1);
  const std::size_t close = after.find('}');
  if (close == std::string_view::npos) return Step{text.substr(0, open), true, false, {}, after};
  return Step{text.substr(0, open), true, true, after.substr(0, close), after.substr(close + 1)};
}

// The first `n` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += utf8::decode_at(text, pos).len;
  return text.substr(0, pos);
}

// Appends `whole` followed by `frac` (nanosecond-style digits below
// `divisor`) without trailing zeros.
void append_decimal(std::string& out, std::uint64_t whole, std::uint64_t frac, std::uint64_t divisor) {
  out += std::to_string(whole);
  if (frac == 0) return;
  out += '.';
  for (; frac > 0 && divisor > 0; divisor /= 10) {
    out += static_cast<char>('0' + frac / divisor);
    frac %= divisor;
  }
}

// A regular file itself, not through a link; unreadable metadata is no file.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Whether the last component of `token` has a dot after its first character.
bool has_extension(std::string_view token) {
  const std::string last = fs::path(token).filename().native();
  return last.size() > 1 && last.find('.', 1) != std::string::npos;
}

}  // namespace

// ---- RuntimeError ----

RuntimeError RuntimeError::missing_key(std::string key, std::string command) {
  return RuntimeError{Kind::MissingKey, std::move(key), std::move(command), {}, {}};
}
RuntimeError RuntimeError::empty_command() { return RuntimeError{Kind::EmptyCommand, {}, {}, {}, {}}; }
RuntimeError RuntimeError::no_such_role(std::string role) {
  return RuntimeError{Kind::NoSuchRole, std::move(role), {}, {}, {}};
}
RuntimeError RuntimeError::spawn(platform::Error os) { return RuntimeError{Kind::Spawn, {}, {}, std::move(os), {}}; }
RuntimeError RuntimeError::timeout(std::string label, std::chrono::nanoseconds budget) {
  return RuntimeError{Kind::Timeout, {}, std::move(label), {}, budget};
}

std::string RuntimeError::text() const {
  switch (kind) {
    case Kind::MissingKey:
      return "no value for substitution key {" + name + "} in command: " + command;
    case Kind::EmptyCommand:
      return "command template produced an empty command";
    case Kind::NoSuchRole:
      return "manifest declares no [session." + name + "] role";
    case Kind::Spawn:
      return "failed to spawn session: " + os.text();
    case Kind::Timeout:
      return "bounded invocation timed out after " + duration_text(budget) + " (killed): " + command;
  }
  return {};
}

std::string duration_text(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kNanosPerSec = 1'000'000'000, kNanosPerMs = 1'000'000, kNanosPerUs = 1'000;
  const std::uint64_t total = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  const std::uint64_t secs = total / kNanosPerSec, nanos = total % kNanosPerSec;
  std::string out;
  if (secs > 0) {
    append_decimal(out, secs, nanos, kNanosPerSec / 10);
    out += "s";
  } else if (nanos >= kNanosPerMs) {
    append_decimal(out, nanos / kNanosPerMs, nanos % kNanosPerMs, kNanosPerMs / 10);
    out += "ms";
  } else if (nanos >= kNanosPerUs) {
    append_decimal(out, nanos / kNanosPerUs, nanos % kNanosPerUs, kNanosPerUs / 10);
    out += "µs";
  } else {
    out = std::to_string(nanos) + "ns";
  }
  return out;
}

// ---- Placeholder scans ----

std::vector<std::string> template_placeholders(std::string_view tmpl) {
  std::vector<std::string> names;
  for (Step s = next_placeholder(tmpl); s.found && s.closed; s = next_placeholder(s.rest)) names.emplace_back(s.name);
  return names;
}

bool find_unterminated_placeholder(std::string_view tmpl) {
  Step s = next_placeholder(tmpl);
  while (s.found && s.closed) s = next_placeholder(s.rest);
  return s.found;
}

bool is_catalog_key(std::string_view key) { return std::ranges::find(kCatalogKeys, key) != kCatalogKeys.end(); }

std::span<const std::string_view> role_extra_keys(std::string_view role) {
  if (role == "notif") return kNotifKeys;
  return {};
}

bool is_fillable_key(std::string_view role, std::string_view key) {
  return is_catalog_key(key) || std::ranges::find(role_extra_keys(role), key) != role_extra_keys(role).end();
}

// ---- Substitution ----

std::expected<std::string, RuntimeError> substitute_template(std::string_view tmpl, const KeyMap& keys) {
  std::string out;
  out.reserve(tmpl.size());
  for (std::string_view rest = tmpl;;) {
    const Step s = next_placeholder(rest);
    out += s.before;
    if (!s.found) return out;
    if (!s.closed) {
      return std::unexpected(
          RuntimeError::missing_key(std::string(first_chars(s.rest, kUnterminatedKeyChars)), std::string(tmpl)));
    }
    const auto value = keys.find(std::string(s.name));
    if (value == keys.end()) return std::unexpected(RuntimeError::missing_key(std::string(s.name), std::string(tmpl)));
    out += value->second;
    rest = s.rest;
  }
}

std::string fill_adapter_placeholders(std::string_view tmpl, const std::optional<std::string>& adapter_dir,
                                      const std::optional<std::string>& adapter_name,
                                      const std::optional<std::string>& node) {
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> known = {
      {{"adapter_dir", &adapter_dir}, {"adapter_name", &adapter_name}, {"node", &node}}};
  std::string out;
  out.reserve(tmpl.size());
  for (std::string_view rest = tmpl;;) {
    const Step s = next_placeholder(rest);
    out += s.before;
    if (!s.found) return out;
    if (!s.closed) {
      out += '{';
    } else {
      const auto hit = std::ranges::find(known, s.name, [](const auto& k) { return k.first; });
      if (hit != known.end() && hit->second->has_value()) {
        out += **hit->second;
      } else {
        out += '{';
        out += s.name;
        out += '}';
      }
    }
    rest = s.rest;
  }
}

// ---- Argument vectors ----

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, started = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [ch, len] = utf8::decode_at(text, pos);
    if (ch == U'"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && utf8::is_space(ch)) {
      if (started) words.push_back(std::exchange(word, {}));
      started = false;
    } else {
      word += text.substr(pos, len);  // the bytes as written, even where they are not UTF-8
      started = true;
    }
    pos += len;
  }
  if (started) words.push_back(std::move(word));
  return words;
}

std::expected<std::vector<std::string>, RuntimeError> template_argv(std::string_view tmpl, const KeyMap& keys) {
  std::vector<std::string> argv;
  for (const std::string& word : split_words(tmpl)) {
    auto filled = substitute_template(word, keys);
    if (!filled) return std::unexpected(RuntimeError::missing_key(filled.error().name, std::string(tmpl)));
    argv.push_back(std::move(*filled));
  }
  return argv;
}

std::string resolve_program_token(std::string_view token, const fs::path& dir) {
  const fs::path candidate = dir / token;
  if (is_plain_file(candidate)) return candidate.string();
  if (!has_extension(token)) {
    fs::path with_exe = candidate;
    with_exe += ".exe";
    if (is_plain_file(with_exe)) return with_exe.string();
  }
  return std::string(token);
}

std::optional<std::vector<std::string>> idle_translation_argv(const manifest::IdleTranslationBinary& binary,
                                                              const std::optional<fs::path>& install_dir,
                                                              const std::optional<std::string>& adapter_name) {
  if (binary.command && !utf8::is_blank(*binary.command)) {
    const std::optional<std::string> dir = install_dir ? std::optional(install_dir->string()) : std::nullopt;
    auto words = split_words(fill_adapter_placeholders(*binary.command, dir, adapter_name, std::nullopt));
    if (words.empty()) return std::nullopt;
    if (install_dir) words.front() = resolve_program_token(words.front(), *install_dir);
    return words;
  }
  if (binary.path && !utf8::is_blank(*binary.path)) {
    return std::vector<std::string>{install_dir ? resolve_program_token(*binary.path, *install_dir) : *binary.path};
  }
  return std::nullopt;
}

// ---- Keys ----

void add_adapter_keys(KeyMap& keys, const std::optional<fs::path>& adapter_dir,
                      const std::optional<std::string>& adapter_name) {
  if (adapter_dir) keys.try_emplace("adapter_dir", adapter_dir->string());
  if (adapter_name) keys.try_emplace("adapter_name", *adapter_name);
}

void capture_read_env(KeyMap& keys, const manifest::Manifest& manifest,
                      const std::map<std::string, std::string>& captured) {
  for (const auto& [name, var] : manifest.env) {
    if (var.direction != manifest::EnvDirection::Read) continue;
    const auto hit = captured.find(name);
    const std::string* value = hit != captured.end() ? &hit->second : var.value ? &*var.value : nullptr;
    if (value) keys.try_emplace(name, expand_tilde(*value));
  }
}

std::string expand_tilde(std::string_view text) {
  std::string_view rest;
  if (text == "~") {
    rest = {};
  } else if (text.starts_with("~/") || text.starts_with("~\\")) {
    rest = text.substr(2);
  } else {
    return std::string(text);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !utf8::is_valid(home)) return std::string(text);
  if (rest.empty()) return home;
  std::string_view dir = home;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  return std::string(dir) + "/" + std::string(rest);
}

}  // namespace kiv::runtime

// Adapter command templates: the `{key}` placeholder language of manifest
// command lines and everything that turns a template into an argument vector.
//
// A placeholder is a `{`, a name and the next `}` after it; the name may be
// empty, hold spaces or a further `{`. There is no escape, and a `}` with no
// `{` before it is plain text. Values are inserted as they are and never
// scanned again. Strict substitution (every session-role command and bounded
// command) fails on a name the key map lacks or an unterminated `{`; lenient
// substitution fills only the adapter-wide `{adapter_dir}`, `{adapter_name}`
// and `{node}` and keeps everything else as written. Templates are split into
// words on Unicode white space with double quotes grouping; a value never
// splits, since each word is substituted after the split.
//
// `RuntimeError` is the one error of the adapter runtime (this module and
// runtime/adapter/runner.hpp). Everything here is pure over its arguments,
// except the file tests of `resolve_program_token` and the HOME read of
// `expand_tilde`. No state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "runtime/manifest/model.hpp"

namespace kiv::runtime {

// Substitution keys to their values, in byte order of the key. Owned by the
// caller; the runtime never changes a caller's map.
using KeyMap = std::map<std::string, std::string>;

struct RuntimeError {
  enum class Kind : std::uint8_t {
    MissingKey,    // `name`: the key; `command`: the template
    EmptyCommand,  // nothing
    NoSuchRole,    // `name`: the role
    Spawn,         // `os`: the operating system's error
    Timeout,       // `command`: the label; `budget`
  };
  Kind kind = Kind::EmptyCommand;
  std::string name;
  std::string command;
  platform::Error os;
  std::chrono::nanoseconds budget{0};

  static RuntimeError missing_key(std::string key, std::string command);
  static RuntimeError empty_command();
  static RuntimeError no_such_role(std::string role);
  static RuntimeError spawn(platform::Error os);
  static RuntimeError timeout(std::string label, std::chrono::nanoseconds budget);

  // "no value for substitution key {<key>} in command: <command>",
  // "command template produced an empty command",
  // "manifest declares no [session.<role>] role",
  // "failed to spawn session: <os error>",
  // "bounded invocation timed out after <budget> (killed): <label>".
  std::string text() const;
};

// A duration the way the time-out text shows it: whole units with a decimal
// fraction only when needed, in s, ms, µs or ns ("30s", "2.5s", "20ms").
std::string duration_text(std::chrono::nanoseconds d);

// ---- Placeholder scans ----

// The placeholder names in order of appearance, duplicates kept; the scan
// stops at a `{` with no `}` after it.
std::vector<std::string> template_placeholders(std::string_view tmpl);
// Whether some `{` has no `}` anywhere after it.
bool find_unterminated_placeholder(std::string_view tmpl);
// Whether `key` is one of the 13 keys every session-role template may use.
bool is_catalog_key(std::string_view key);
// The further keys of role `role`: the four notif keys for "notif", else none.
std::span<const std::string_view> role_extra_keys(std::string_view role);
// A catalogue key, or one of the role's extra keys.
bool is_fillable_key(std::string_view role, std::string_view key);

// ---- Substitution ----

// Every placeholder replaced by its value. A name the map lacks fails with
// that name; an unterminated `{` fails with the first 16 characters after it.
// Both carry the whole template.
std::expected<std::string, RuntimeError> substitute_template(std::string_view tmpl, const KeyMap& keys);
// `{adapter_dir}`, `{adapter_name}` and `{node}` replaced where their value
// is given; every other placeholder and an unterminated `{` kept as written.
std::string fill_adapter_placeholders(std::string_view tmpl, const std::optional<std::string>& adapter_dir,
                                      const std::optional<std::string>& adapter_name,
                                      const std::optional<std::string>& node);

// ---- Argument vectors ----

// Words split on Unicode white space outside double quotes; a quote only
// groups (it is dropped), so `""` alone is an empty word. No escapes.
std::vector<std::string> split_words(std::string_view text);
// The template split, then each word substituted: a missing key fails naming
// the whole template. An empty result is valid; callers refuse it.
std::expected<std::vector<std::string>, RuntimeError> template_argv(std::string_view tmpl, const KeyMap& keys);
// `dir`/`token` when that is a regular file (not a link, not a directory);
// else `dir`/`token`.exe when the token has no extension and that is one;
// else the token itself, for the PATH search. An absolute token stands alone.
std::string resolve_program_token(std::string_view token, const std::filesystem::path& dir);
// The argument vector of `[message-idle-translation-binary]`: `command`
// filled leniently (no node) and split, its program resolved against
// `install_dir`; else the deprecated `path` alone, resolved; none when neither
// gives a word.
std::optional<std::vector<std::string>> idle_translation_argv(const manifest::IdleTranslationBinary& binary,
                                                              const std::optional<std::filesystem::path>& install_dir,
                                                              const std::optional<std::string>& adapter_name);

// ---- Keys ----

// "adapter_dir" and "adapter_name" from the given values, each only where
// the map has no value for it yet.
void add_adapter_keys(KeyMap& keys, const std::optional<std::filesystem::path>& adapter_dir,
                      const std::optional<std::string>& adapter_name);
// One key per `[env.<VAR>]` of direction read: the captured value, else the
// manifest's own `value`, passed through `expand_tilde`; none without either;
// a key already in the map is kept.
void capture_read_env(KeyMap& keys, const manifest::Manifest& manifest,
                      const std::map<std::string, std::string>& captured);
// "~", "~/rest" or "~\rest" with the home directory (HOME) in place of the
// tilde, joined by "/"; anything else, or no usable HOME, unchanged.
std::string expand_tilde(std::string_view text);

}  // namespace kiv::runtime

// The grammar as data: the static tables that declare every command of the
// command line (names, aliases, arguments, conflicts, help texts, whether a
// subcommand is required) and, for the commands that run something, their
// verb entry (handler and daemon policy).
//
// Tables are constant-initialised arrays of these plain structs, built with
// the constexpr helpers below; nothing is allocated to declare them. The
// parser (argparse/parser.hpp) and the help writer read them as they are.
// Lists of ids (conflicts, requirements, possible values, aliases) are
// written as one text of words separated by single spaces.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kiv::cli {
struct Invocation;
}

namespace kiv::argparse {

// A read-only view of a static array of table entries.
template <class T>
struct List {
  const T* ptr = nullptr;
  std::size_t len = 0;
  constexpr List() = default;
  template <std::size_t N>
  constexpr List(const T (&a)[N]) : ptr(a), len(N) {}
  constexpr const T* begin() const { return ptr; }
  constexpr const T* end() const { return ptr + len; }
  constexpr std::size_t size() const { return len; }
  constexpr bool empty() const { return len == 0; }
};

// How an argument is written on the command line.
enum class Form : unsigned char {
  Flag,        // --name, no value
  Option,      // --name VALUE
  Positional,  // matched by position
};

// How a value is read. Text must be valid UTF-8; a path is taken as given.
enum class Kind : unsigned char { Text, Path, U32, U64, Count, Checked };

// A value reader of the Checked kind: the error is the message the parser
// shows after "invalid value '<v>' for '<arg>': ".
using ValueCheck = std::expected<void, std::string> (*)(std::string_view);

struct ArgSpec {
  std::string_view id;          // snake_case; values are reported under it
  std::string_view help;        // one-line help
  Form form = Form::Flag;
  Kind kind = Kind::Text;
  std::string_view long_name;   // empty: the id with '_' written as '-'
  std::string_view value_name;  // empty: the id in upper case
  char short_name = 0;
  bool required = false;
  bool hidden = false;
  bool global = false;    // accepted by every command below the one declaring it
  bool multiple = false;  // several values (a repeatable option, or a positional taking the rest)
  bool trailing = false;  // a positional that, once started, takes every remaining word
  char delimiter = 0;     // values are split at this character
  bool has_default = false;
  std::string_view default_value;
  std::string_view choices;          // possible values
  std::string_view long_help;        // full help: the one-line help, a period, more paragraphs
  std::string_view conflicts;        // ids that may not be given together with this one
  std::string_view requires_;        // ids that must be given when this one is
  std::string_view required_unless;  // required unless one of these ids is given
  std::string_view aliases;          // hidden long spellings
  ValueCheck check = nullptr;

  constexpr ArgSpec req() const { auto a = *this; a.required = true; return a; }
  constexpr ArgSpec hide() const { auto a = *this; a.hidden = true; return a; }
  constexpr ArgSpec global_() const { auto a = *this; a.global = true; return a; }
  constexpr ArgSpec many() const { auto a = *this; a.multiple = true; return a; }
  constexpr ArgSpec rest() const { auto a = *this; a.multiple = a.trailing = true; return a; }
  constexpr ArgSpec split(char c) const { auto a = *this; a.delimiter = c; return a; }
  constexpr ArgSpec as(std::string_view long_spelling) const { auto a = *this; a.long_name = long_spelling; return a; }
  constexpr ArgSpec value(std::string_view name) const { auto a = *this; a.value_name = name; return a; }
  constexpr ArgSpec short_(char c) const { auto a = *this; a.short_name = c; return a; }
  constexpr ArgSpec def(std::string_view v) const { auto a = *this; a.has_default = true; a.default_value = v; return a; }
  constexpr ArgSpec one_of(std::string_view words) const { auto a = *this; a.choices = words; return a; }
  constexpr ArgSpec full(std::string_view text) const { auto a = *this; a.long_help = text; return a; }
  constexpr ArgSpec conflicts_with(std::string_view ids) const { auto a = *this; a.conflicts = ids; return a; }
  constexpr ArgSpec needs(std::string_view ids) const { auto a = *this; a.requires_ = ids; return a; }
  constexpr ArgSpec unless(std::string_view ids) const { auto a = *this; a.required_unless = ids; return a; }
  constexpr ArgSpec alias(std::string_view words) const { auto a = *this; a.aliases = words; return a; }
  constexpr ArgSpec kind_(Kind k) const { auto a = *this; a.kind = k; return a; }
  constexpr ArgSpec path() const { return kind_(Kind::Path); }
  constexpr ArgSpec checked(ValueCheck f) const { auto a = kind_(Kind::Checked); a.check = f; return a; }

  bool takes_value() const { return form != Form::Flag; }
  bool positional() const { return form == Form::Positional; }
};

constexpr ArgSpec flag(std::string_view id, std::string_view help = {}) {
  ArgSpec a;
  a.id = id;
  a.help = help;
  return a;
}
constexpr ArgSpec opt(std::string_view id, std::string_view help = {}) {
  ArgSpec a = flag(id, help);
  a.form = Form::Option;
  return a;
}
constexpr ArgSpec pos(std::string_view id, std::string_view help = {}) {
  ArgSpec a = flag(id, help);
  a.form = Form::Positional;
  return a;
}

enum class Subs : unsigned char {
  None,      // no subcommands
  Optional,  // the command also runs without one
  Required,  // given alone, the command shows its help instead
};

// What a verb needs of the daemon; the dispatcher acts on it before the
// handler runs, so no handler starts the daemon by itself.
enum class DaemonUse : unsigned char {
  None,         // local bookkeeping only; the daemon is never touched
  Running,      // talks to a running daemon, never starts one
  Start,        // the daemon is started first when it is not running
  StartOrWarn,  // started first; a failed start is a warning, not a refusal
};

using Handler = int (*)(const cli::Invocation&);

struct CommandSpec {
  std::string_view name;
  std::string_view version;     // the top level's version text; it adds -V, --version
  std::string_view about;       // one-line help
  std::string_view long_about;  // full help, when there is one
  List<ArgSpec> args;
  List<CommandSpec> subs;
  // Subcommands declared in other files (the registry's top level).
  List<const CommandSpec*> sub_refs;
  Subs sub_policy = Subs::None;
  bool subs_first = false;         // subcommands are declared before the arguments
  bool args_exclude_subs = false;  // once an argument is given, no word is a subcommand
  bool hidden = false;
  std::string_view alias;          // a visible second spelling
  // The verb entry. A command that is a verb is dispatched to `handler`;
  // a verb whose handler is not built yet is refused with NOT_BUILT.
  bool verb = false;
  Handler handler = nullptr;
  DaemonUse daemon = DaemonUse::None;
  bool read_only = false;

  constexpr CommandSpec full(std::string_view text) const { auto c = *this; c.long_about = text; return c; }
  constexpr CommandSpec versioned(std::string_view v) const { auto c = *this; c.version = v; return c; }
  constexpr CommandSpec refs(List<const CommandSpec*> s) const { auto c = *this; c.sub_refs = s; return c; }
  constexpr CommandSpec with(List<ArgSpec> a) const { auto c = *this; c.args = a; return c; }
  constexpr CommandSpec optional_subs(List<CommandSpec> s) const {
    auto c = *this;
    c.subs = s;
    c.sub_policy = Subs::Optional;
    return c;
  }
  constexpr CommandSpec required_subs(List<CommandSpec> s) const {
    auto c = *this;
    c.subs = s;
    c.sub_policy = Subs::Required;
    return c;
  }
  constexpr CommandSpec subs_declared_first() const { auto c = *this; c.subs_first = true; return c; }
  constexpr CommandSpec exclusive_args() const { auto c = *this; c.args_exclude_subs = true; return c; }
  constexpr CommandSpec hide() const { auto c = *this; c.hidden = true; return c; }
  constexpr CommandSpec visible_alias(std::string_view a) const { auto c = *this; c.alias = a; return c; }
  constexpr CommandSpec runs(Handler h, DaemonUse d = DaemonUse::None) const {
    auto c = *this;
    c.verb = true;
    c.handler = h;
    c.daemon = d;
    return c;
  }
  constexpr CommandSpec reads(Handler h, DaemonUse d = DaemonUse::None) const {
    auto c = runs(h, d);
    c.read_only = true;
    return c;
  }
};

constexpr CommandSpec cmd(std::string_view name, std::string_view about = {}) {
  CommandSpec c;
  c.name = name;
  c.about = about;
  return c;
}

// Whether the space-separated `words` holds `word`.
constexpr bool has_word(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    auto sp = words.find(' ');
    if (words.substr(0, sp) == word) return true;
    if (sp == std::string_view::npos) break;
    words.remove_prefix(sp + 1);
  }
  return false;
}

// Calls `f` for each space-separated word of `words`.
template <class F>
constexpr void for_each_word(std::string_view words, F&& f) {
  while (!words.empty()) {
    auto sp = words.find(' ');
    f(words.substr(0, sp));
    if (sp == std::string_view::npos) break;
    words.remove_prefix(sp + 1);
  }
}

}  // namespace kiv::argparse

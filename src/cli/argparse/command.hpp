// One level of the command line as the parser and the help writer see it: a
// table entry (argparse/decl.hpp) together with what the parser adds to every
// command — the help flag, the version flag of the top level, the global
// arguments inherited from above, the built-in `help` subcommand of every
// command that has subcommands — and the names shown in usage lines.
//
// A Level is built on demand for the commands a command line actually
// reaches; it borrows the static tables and owns only small lists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/argparse/decl.hpp"
#include "cli/argparse/text.hpp"

namespace kiv::argparse {

// An argument of a level with its derived place: the display order of an
// option (built-ins come last) and the 1-based index of a positional.
struct ArgRef {
  const ArgSpec* spec;
  std::size_t order;
  std::size_t index;
};

// A subcommand of a level with its display order.
struct SubRef {
  const CommandSpec* spec;
  std::size_t order;
};

inline constexpr std::size_t kBuiltinOrder = 999;

// The built-in `help` subcommand: `<cmd> help <sub>...` shows the full help of <sub>.
extern const CommandSpec kHelpCommand;

bool is_help_flag(const ArgSpec& a);
bool is_version_flag(const ArgSpec& a);

class Level {
 public:
  // The top level; `bin_name` is the program's name in usage lines.
  Level(const CommandSpec& root, std::string bin_name);
  // The level of `sub`, one of this level's subcommands.
  Level child(const CommandSpec& sub) const;

  const CommandSpec& spec() const { return *spec_; }
  bool is_root() const { return root_; }
  bool is_help() const { return spec_ == &kHelpCommand; }
  // The command's name in usage lines ("kiv endpoint access").
  const std::string& usage_name() const { return usage_name_; }
  const std::string& bin_name() const { return bin_name_; }
  // The path of command names below the top ("endpoint access").
  const std::string& path() const { return path_; }

  const std::vector<ArgRef>& args() const { return args_; }
  const std::vector<SubRef>& subs() const { return subs_; }

  const ArgRef* find(std::string_view id) const;
  const ArgRef* find_long(std::string_view name) const;  // by long name or alias
  const ArgRef* find_short(char c) const;
  const ArgRef* positional(std::size_t index) const;
  const CommandSpec* find_sub(std::string_view name) const;  // by name or alias
  bool has_positionals() const;
  // Subcommands other than `help` that help listings show.
  bool has_visible_subs() const;
  // Whether `--help` shows more than `-h`.
  bool long_help_exists() const { return long_help_; }
  // Every subcommand name and alias, hidden ones and `help` included.
  std::vector<std::string_view> sub_names() const;
  // Every long spelling of the level's arguments, aliases included.
  std::vector<std::string> longs() const;

 private:
  Level() = default;
  void add_args(const std::vector<ArgRef>& inherited);

  const CommandSpec* spec_ = nullptr;
  bool root_ = false;
  bool long_help_ = false;
  std::string bin_name_;
  std::string usage_name_;
  std::string path_;
  std::vector<ArgRef> args_;
  std::vector<SubRef> subs_;
};

// The long spelling without dashes ("idle-only"); empty for a positional.
std::string long_name(const ArgSpec& a);
// Whether `name` (without dashes) is the long spelling or an alias of `a`.
bool long_matches(const ArgSpec& a, std::string_view name);
std::string value_name(const ArgSpec& a);
// The argument as messages name it: "--from <FROM>", "<TARGET>", "[TOPIC]", "--view".
std::string display(const ArgSpec& a);
// The same with the parser's styles; `required` chooses <V> or [V] for a positional.
Styled stylized(const ArgSpec& a, bool required);
// The value part alone ("<TARGET>", " <FROM>"), as help listings write it after the spelling.
std::string display_suffix(const ArgSpec& a, bool required);

}  // namespace kiv::argparse

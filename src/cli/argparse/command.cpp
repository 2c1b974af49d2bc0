#include "cli/argparse/command.hpp"

#include "cli/argparse/usage.hpp"

namespace kiv::argparse {

namespace {

constexpr ArgSpec kHelpFlag = flag("help", "Print help").short_('h');
constexpr ArgSpec kHelpFlagWithLong = flag("help", "Print help (see more with '--help')")
                                          .short_('h')
                                          .full("Print help (see a summary with '-h')");
constexpr ArgSpec kVersionFlag = flag("version", "Print version").short_('V');
constexpr ArgSpec kHelpArgs[] = {pos("subcommand", "Print help for the subcommand(s)").value("COMMAND").many()};

// Calls `f` for every subcommand of `spec` in declaration order.
template <class F>
void for_each_sub(const CommandSpec& spec, F&& f) {
  for (const auto& s : spec.subs) f(s);
  for (const auto* s : spec.sub_refs) f(*s);
}

}  // namespace

const CommandSpec kHelpCommand =
    cmd("help", "Print this message or the help of the given subcommand(s)").with(kHelpArgs);

bool is_help_flag(const ArgSpec& a) { return &a == &kHelpFlag || &a == &kHelpFlagWithLong; }
bool is_version_flag(const ArgSpec& a) { return &a == &kVersionFlag; }

Level::Level(const CommandSpec& root, std::string bin_name) {
  spec_ = &root;
  root_ = true;
  bin_name_ = std::move(bin_name);
  usage_name_ = bin_name_;
  add_args({});
}

Level Level::child(const CommandSpec& sub) const {
  Level c;
  c.spec_ = &sub;
  c.path_ = path_.empty() ? std::string(sub.name) : path_ + " " + std::string(sub.name);
  c.bin_name_ = bin_name_ + " " + std::string(sub.name);
  c.usage_name_ = bin_name_ + " ";
  for (const auto& item : required_usage(*this, {}, nullptr, required_ids(*this))) {
    c.usage_name_ += item.plain();
    c.usage_name_ += ' ';
  }
  c.usage_name_ += sub.name;
  std::vector<ArgRef> inherited;
  if (!c.is_help()) {
    for (const auto& a : args_) {
      if (a.spec->global) inherited.push_back(a);
    }
  }
  c.add_args(inherited);
  return c;
}

void Level::add_args(const std::vector<ArgRef>& inherited) {
  const auto& s = *spec_;
  std::size_t nsubs = s.subs.size() + s.sub_refs.size();
  std::size_t nopts = 0;
  for (const auto& a : s.args) nopts += a.positional() ? 0 : 1;

  long_help_ = !s.long_about.empty();
  std::size_t order = s.subs_first ? nsubs : 0;
  std::size_t index = 1;
  for (const auto& a : s.args) {
    if (a.positional()) {
      args_.push_back({&a, 0, index++});
    } else {
      args_.push_back({&a, order++, 0});
    }
    long_help_ = long_help_ || (!a.hidden && !a.long_help.empty());
  }
  if (!is_help()) args_.push_back({long_help_ ? &kHelpFlagWithLong : &kHelpFlag, kBuiltinOrder, 0});
  if (root_ && !s.version.empty()) args_.push_back({&kVersionFlag, kBuiltinOrder, 0});
  for (const auto& g : inherited) {
    if (!find(g.spec->id)) args_.push_back(g);
  }

  std::size_t sub_order = s.subs_first ? 0 : nopts;
  for_each_sub(s, [&](const CommandSpec& sub) { subs_.push_back({&sub, sub_order++}); });
  if (!subs_.empty()) subs_.push_back({&kHelpCommand, kBuiltinOrder});
}

const ArgRef* Level::find(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.spec->id == id) return &a;
  }
  return nullptr;
}

const ArgRef* Level::find_long(std::string_view name) const {
  for (const auto& a : args_) {
    if (!a.spec->positional() && long_matches(*a.spec, name)) return &a;
  }
  return nullptr;
}

const ArgRef* Level::find_short(char c) const {
  for (const auto& a : args_) {
    if (a.spec->short_name == c) return &a;
  }
  return nullptr;
}

const ArgRef* Level::positional(std::size_t index) const {
  for (const auto& a : args_) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

const CommandSpec* Level::find_sub(std::string_view name) const {
  for (const auto& s : subs_) {
    if (s.spec->name == name || (!s.spec->alias.empty() && s.spec->alias == name)) return s.spec;
  }
  return nullptr;
}

bool Level::has_positionals() const { return positional(1) != nullptr; }

bool Level::has_visible_subs() const {
  for (const auto& s : subs_) {
    if (s.spec != &kHelpCommand && !s.spec->hidden) return true;
  }
  return false;
}

std::vector<std::string_view> Level::sub_names() const {
  std::vector<std::string_view> out;
  for (const auto& s : subs_) {
    out.push_back(s.spec->name);
    if (!s.spec->alias.empty()) out.push_back(s.spec->alias);
  }
  return out;
}

std::vector<std::string> Level::longs() const {
  std::vector<std::string> out;
  for (const auto& a : args_) {
    if (a.spec->positional()) continue;
    out.push_back(long_name(*a.spec));
    for_each_word(a.spec->aliases, [&](std::string_view w) { out.emplace_back(w); });
  }
  return out;
}

std::string long_name(const ArgSpec& a) {
  if (a.positional()) return {};
  std::string out(a.long_name.empty() ? a.id : a.long_name);
  if (a.long_name.empty()) {
    for (auto& c : out) c = c == '_' ? '-' : c;
  }
  return out;
}

bool long_matches(const ArgSpec& a, std::string_view name) {
  if (a.long_name.empty()) {
    if (name.size() != a.id.size()) return has_word(a.aliases, name);
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = a.id[i] == '_' ? '-' : a.id[i];
      if (c != name[i]) return has_word(a.aliases, name);
    }
    return true;
  }
  return a.long_name == name || has_word(a.aliases, name);
}

std::string value_name(const ArgSpec& a) {
  if (!a.value_name.empty()) return std::string(a.value_name);
  std::string out(a.id);
  for (auto& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string display_suffix(const ArgSpec& a, bool required) {
  if (!a.takes_value()) return {};
  if (!a.positional()) return " <" + value_name(a) + ">";
  std::string v = required ? "<" + value_name(a) + ">" : "[" + value_name(a) + "]";
  return a.multiple ? v + "..." : v;
}

std::string display(const ArgSpec& a) {
  std::string head = a.positional()           ? std::string()
                     : !long_name(a).empty() ? "--" + long_name(a)
                                             : std::string("-") + a.short_name;
  return head + display_suffix(a, a.required);
}

Styled stylized(const ArgSpec& a, bool required) {
  Styled s;
  if (!a.positional()) s.add("--" + long_name(a), Style::Literal);
  s.add(display_suffix(a, required));
  return s;
}

}  // namespace kiv::argparse

#include "cli/argparse/help.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "cli/argparse/usage.hpp"

namespace kiv::argparse {

namespace {

// Help is laid out for a 100-column terminal and never wrapped; the width
// only decides when descriptions move to their own line.
constexpr std::size_t kTermWidth = 100;
constexpr std::size_t kTab = 2;
constexpr std::string_view kNextLineIndent = "          ";  // a tab and eight spaces

bool has_white_space(std::string_view s) {
  return s.find_first_of(" \t\n\r\f\v") != std::string_view::npos;
}

std::string spec_vals(const ArgSpec& a, bool use_long) {
  std::vector<std::string> parts;
  if (a.takes_value() && a.has_default) {
    auto d = a.default_value;
    parts.push_back("[default: " + (has_white_space(d) ? quoted(d) : std::string(d)) + "]");
  }
  if (!a.choices.empty()) {
    std::string pv = "[possible values: ";
    bool first = true;
    for_each_word(a.choices, [&](std::string_view w) {
      pv += first ? "" : ", ";
      pv += w;
      first = false;
    });
    parts.push_back(pv + "]");
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += use_long ? "\n" : " ";
    out += p;
  }
  return out;
}

// Whether a description is too wide to stay beside names `taken` columns wide.
bool wraps(std::string_view help, std::string_view vals, std::size_t taken) {
  std::size_t width = char_count(help) + char_count(vals);
  return kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 &&
         width > kTermWidth - taken;
}

class Writer {
 public:
  Writer(const Level& level, bool use_long) : level_(level), long_(use_long) {}

  void all_args(std::string& out) {
    bool first = true;
    auto section = [&](std::string_view heading) {
      if (!first) out += "\n\n";
      first = false;
      out += heading;
      out += ":\n";
    };
    if (level_.has_visible_subs()) {
      section("Commands");
      subcommands(out);
    }
    auto pos = visible(true), opts = visible(false);
    if (!pos.empty()) {
      section("Arguments");
      args(out, pos);
    }
    if (!opts.empty()) {
      section("Options");
      args(out, opts);
    }
  }

  void options(std::string& out) { args(out, visible(false)); }

 private:
  std::vector<const ArgRef*> visible(bool positional) const {
    std::vector<const ArgRef*> out;
    for (const auto& a : level_.args()) {
      if (a.spec->positional() == positional && !a.spec->hidden) out.push_back(&a);
    }
    return out;
  }

  // The description after an argument or subcommand name.
  void help(std::string& out, std::string_view about, const std::string& vals, bool next_line,
            std::size_t longest, bool positional, bool is_arg) {
    if (next_line) out += "\n" + std::string(kNextLineIndent);
    std::size_t spaces = next_line ? kNextLineIndent.size() : positional ? longest + 2 * kTab : longest + 2 * kTab + 4;
    std::string h(about);
    if (!vals.empty()) {
      if (!h.empty()) h += (long_ && is_arg) ? "\n\n" : " ";
      h += vals;
    }
    std::string indent = "\n" + std::string(spaces, ' ');
    for (char c : h) {
      if (c == '\n') {
        out += indent;
      } else {
        out += c;
      }
    }
  }

  void args(std::string& out, std::vector<const ArgRef*> list) {
    std::size_t longest = 2;
    for (const auto* a : list) longest = std::max(longest, char_count(display(*a->spec)));
    auto key = [](const ArgRef* a) {
      if (a->spec->positional()) return std::make_tuple(a->index, std::string());
      std::string k;
      if (char s = a->spec->short_name) {
        bool lower = s >= 'a' && s <= 'z';
        k = std::string(1, lower ? s : static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s));
        k += lower ? '0' : '1';
      } else {
        k = long_name(*a->spec);
      }
      return std::make_tuple(a->order, k);
    };
    std::stable_sort(list.begin(), list.end(), [&](auto* x, auto* y) { return key(x) < key(y); });

    bool next_line = long_;
    for (const auto* a : list) {
      const auto& s = *a->spec;
      std::string_view h = s.help.empty() ? s.long_help : s.help;
      next_line = next_line || wraps(h, spec_vals(s, false), longest + 2 * kTab + (s.positional() ? 0 : 4));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += next_line && long_ ? "\n\n" : "\n";
      const auto& s = *list[i]->spec;
      out += "  ";
      auto lname = long_name(s);
      if (s.short_name) {
        out += '-';
        out += s.short_name;
      } else if (!lname.empty()) {
        out += "    ";
      }
      if (!lname.empty()) out += (s.short_name ? ", --" : "--") + lname;
      out += display_suffix(s, s.required);
      if (!long_ && !next_line) {
        std::size_t pad = s.positional() || !lname.empty() ? kTab : kTab + 4;
        out.append(longest + pad - char_count(display(s)), ' ');
      }
      std::string_view about = long_ ? (s.long_help.empty() ? s.help : s.long_help)
                                     : (s.help.empty() ? s.long_help : s.help);
      help(out, about, spec_vals(s, long_), next_line, longest, s.positional(), true);
    }
  }

  void subcommands(std::string& out) {
    std::vector<const SubRef*> list;
    std::size_t longest = 2;
    for (const auto& s : level_.subs()) {
      if (s.spec->hidden) continue;
      list.push_back(&s);
      longest = std::max(longest, char_count(s.spec->name));
    }
    std::stable_sort(list.begin(), list.end(), [](auto* x, auto* y) {
      return std::tie(x->order, x->spec->name) < std::tie(y->order, y->spec->name);
    });
    auto about_of = [](const CommandSpec& c) { return c.about.empty() ? c.long_about : c.about; };
    auto vals_of = [](const CommandSpec& c) {
      return c.alias.empty() ? std::string() : "[aliases: " + std::string(c.alias) + "]";
    };
    bool next_line = false;
    for (const auto* s : list) next_line = next_line || wraps(about_of(*s->spec), vals_of(*s->spec), longest + 2 * kTab);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += "\n";
      const auto& c = *list[i]->spec;
      out += "  ";
      out += c.name;
      if (!next_line) out.append(longest + kTab - char_count(c.name), ' ');
      help(out, about_of(c), vals_of(c), next_line, longest, true, false);
    }
  }

  const Level& level_;
  bool long_;
};

}  // namespace

std::string render_help(const Level& level, bool use_long, const HelpHooks& hooks) {
  use_long = use_long && level.long_help_exists();
  const auto& spec = level.spec();
  std::string tmpl = level.is_root() && hooks.root_template ? hooks.root_template(level)
                                                            : std::string(kDefaultTemplate);
  Writer w(level, use_long);
  std::string out;
  std::string_view rest = tmpl;
  auto brace = rest.find('{');
  out += rest.substr(0, brace);
  while (brace != std::string_view::npos) {
    rest.remove_prefix(brace + 1);
    brace = rest.find('{');
    std::string_view part = rest.substr(0, brace);
    auto close = part.find('}');
    if (close == std::string_view::npos) continue;
    auto tag = part.substr(0, close);
    if (tag == "about-with-newline") {
      std::string_view about = use_long && !spec.long_about.empty() ? spec.long_about : spec.about;
      if (!about.empty()) {
        out += about;
        out += '\n';
      }
    } else if (tag == "usage-heading") {
      out += "Usage:";
    } else if (tag == "usage") {
      out += help_usage(level).plain();
    } else if (tag == "all-args") {
      w.all_args(out);
    } else if (tag == "options") {
      w.options(out);
    } else if (tag == "after-help") {
      auto after = hooks.after_help ? hooks.after_help(level.path()) : std::string_view();
      if (!after.empty()) {
        out += "\n\n";
        out += after;
      }
    } else if (tag != "before-help") {
      out += "{" + std::string(tag) + "}";
    }
    out += part.substr(close + 1);
  }
  // A first line left empty by an absent about text is dropped.
  if (auto nl = out.find('\n'); nl != std::string::npos && out.find_first_not_of(" \t\r", 0) >= nl) {
    out.erase(0, nl + 1);
  }
  out.erase(out.find_last_not_of(" \t\n\r\f\v") + 1);
  out += '\n';
  return out;
}

}  // namespace kiv::argparse

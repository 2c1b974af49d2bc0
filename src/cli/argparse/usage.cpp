#include "cli/argparse/usage.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "cli/argparse/matches.hpp"

namespace kiv::argparse {

namespace {

constexpr std::string_view kUsageSeparator = "\n       ";

// The required ids with, before each, what it requires in turn.
std::vector<std::string_view> unroll(const Level& level, const RequiredIds& required) {
  std::vector<std::string_view> out;
  for (auto id : required) {
    std::vector<std::string_view> processed, stack{id};
    while (!stack.empty()) {
      auto x = stack.back();
      stack.pop_back();
      if (std::find(processed.begin(), processed.end(), x) != processed.end()) continue;
      processed.push_back(x);
      const auto* a = level.find(x);
      if (!a) continue;
      for_each_word(a->spec->requires_, [&](std::string_view r) {
        if (const auto* ra = level.find(r); ra && !ra->spec->requires_.empty()) stack.push_back(r);
        out.push_back(r);
      });
    }
    out.push_back(id);
  }
  return out;
}

// Collects options (without repeats, in order of appearance) and positionals (by index).
struct Collected {
  std::vector<Styled> opts;
  std::map<std::size_t, Styled> positionals;

  void put(const ArgRef& a, bool required) {
    auto s = stylized(*a.spec, required);
    if (a.spec->positional()) {
      positionals[a.index] = s;
      return;
    }
    for (const auto& o : opts) {
      if (o.plain() == s.plain()) return;
    }
    opts.push_back(s);
  }
};

void write_args(Styled& out, const Level& level, const std::vector<std::string_view>& incls,
                const RequiredIds& required) {
  Collected c;
  auto ids = unroll(level, required);
  ids.insert(ids.end(), incls.begin(), incls.end());
  for (auto id : ids) {
    if (const auto* a = level.find(id)) c.put(*a, true);
  }
  for (const auto& a : level.args()) {
    if (a.spec->positional() && !a.spec->hidden && !c.positionals.contains(a.index)) c.put(a, false);
  }
  for (const auto& o : c.opts) out.add(o).add(" ");
  for (const auto& [i, p] : c.positionals) out.add(p).add(" ");
}

bool needs_options_tag(const Level& level) {
  for (const auto& a : level.args()) {
    const auto& s = *a.spec;
    if (s.positional() || is_help_flag(s) || is_version_flag(s) || s.hidden || s.required) continue;
    return true;
  }
  return false;
}

Styled help_usage_with(const Level& level, const RequiredIds& required) {
  Styled s;
  s.add(level.usage_name(), Style::Literal).add(" ");
  if (needs_options_tag(level)) s.add("[OPTIONS] ");
  write_args(s, level, {}, required);
  if (level.has_visible_subs()) {
    if (level.spec().args_exclude_subs) {
      s.trim_end();
      s.add(kUsageSeparator).add(level.usage_name(), Style::Literal).add(" ").add("<COMMAND>");
    } else {
      s.add(level.spec().sub_policy == Subs::Required ? "<COMMAND>" : "[COMMAND]");
    }
  }
  s.trim_end();
  return s;
}

}  // namespace

RequiredIds required_ids(const Level& level) {
  RequiredIds out;
  for (const auto& a : level.args()) {
    if (a.spec->required) out.push_back(a.spec->id);
  }
  return out;
}

Styled help_usage(const Level& level) { return help_usage_with(level, required_ids(level)); }

Styled usage_with_title(const Level& level, const std::vector<std::string_view>& used,
                        const RequiredIds& required) {
  Styled s;
  s.add("Usage:", Style::Heading).add(" ");
  if (used.empty()) {
    s.add(help_usage_with(level, required));
  } else {
    s.add(level.usage_name(), Style::Literal).add(" ");
    write_args(s, level, used, required);
    if (level.spec().sub_policy == Subs::Required) s.add("<COMMAND>");
  }
  s.trim_end();
  return s;
}

std::vector<Styled> required_usage(const Level& level, const std::vector<std::string_view>& incls,
                                   const Matches* matches, const RequiredIds& required) {
  Collected c;
  auto ids = unroll(level, required);
  ids.insert(ids.end(), incls.begin(), incls.end());
  for (auto id : ids) {
    if (matches && matches->given(id)) continue;
    if (const auto* a = level.find(id)) c.put(*a, true);
  }
  std::vector<Styled> out = std::move(c.opts);
  for (auto& [i, p] : c.positionals) out.push_back(std::move(p));
  return out;
}

}  // namespace kiv::argparse

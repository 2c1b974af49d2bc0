#include "cli/argparse/error.hpp"

#include <algorithm>

#include "cli/argparse/usage.hpp"

namespace kiv::argparse {

namespace {

// Candidates must be at least this similar to be suggested.
constexpr double kSimilarityCutoff = 0.7;

Styled start() {
  Styled s;
  s.add("error:", Style::Error).add(" ");
  return s;
}

ParseError finish(Styled s, const Styled& usage) {
  if (!usage.empty()) s.add("\n\n").add(usage);
  s.add("\n\nFor more information, try '").add("--help", Style::Literal).add("'.\n");
  return {Outcome::Usage, std::move(s)};
}

void quote(Styled& s, std::string_view text, Style style) { s.add("'").add(text, style).add("'"); }

// A list value shown in messages; one with white space is quoted.
std::string shown(std::string_view v) {
  return v.find_first_of(" \t\n\r") == std::string_view::npos ? std::string(v) : quoted(v);
}

void tip_similar(Styled& s, std::string_view context, const std::vector<std::string_view>& found) {
  s.add("\n\n  ").add("tip:", Style::Valid);
  s.add(found.size() == 1 ? " a similar " : " some similar ").add(context);
  s.add(found.size() == 1 ? " exists: " : "s exist: ");
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i != 0) s.add(", ");
    quote(s, found[i], Style::Valid);
  }
}

void values_list(Styled& s, std::string_view name, const std::vector<std::string_view>& values) {
  if (values.empty()) return;
  s.add("\n  [").add(name).add(": ");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) s.add(", ");
    s.add(shown(values[i]), Style::Valid);
  }
  s.add("]");
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_word(text, [&](std::string_view w) { out.push_back(w); });
  return out;
}

void cannot_be_used_with(Styled& s, const std::vector<std::string>& others) {
  s.add(" cannot be used with");
  if (others.size() == 1) {
    s.add(" ");
    quote(s, others[0], Style::Invalid);
  } else if (others.empty()) {
    s.add(" one or more of the other specified arguments");
  } else {
    s.add(":");
    for (const auto& o : others) s.add("\n  ").add(o, Style::Invalid);
  }
}

}  // namespace

ParseError raw_error(const Level& level, std::string_view message) {
  auto s = start();
  s.add(message);
  return finish(std::move(s), usage_with_title(level, {}, required_ids(level)));
}

namespace errors {

ParseError unknown_argument(std::string_view arg, std::string_view suggested_flag,
                            std::string_view suggested_sub, bool trailing_tip, const Styled& usage) {
  auto s = start();
  s.add("unexpected argument ");
  quote(s, arg, Style::Invalid);
  s.add(" found");
  bool suggested = false;
  if (!suggested_flag.empty() && suggested_sub.empty()) {
    tip_similar(s, "argument", {suggested_flag});
    suggested = true;
  }
  std::vector<Styled> tips;
  if (trailing_tip) {
    Styled t;
    t.add("to pass ");
    quote(t, arg, Style::Invalid);
    t.add(" as a value, use '").add("-- " + std::string(arg), Style::Valid).add("'");
    tips.push_back(t);
  }
  if (!suggested_sub.empty()) {
    Styled t;
    quote(t, std::string(suggested_sub) + " " + std::string(suggested_flag), Style::Valid);
    t.add(" exists");
    tips.push_back(t);
  }
  if (!tips.empty() && !suggested) s.add("\n");
  for (const auto& t : tips) s.add("\n  ").add("tip:", Style::Valid).add(" ").add(t);
  return finish(std::move(s), usage);
}

ParseError unrecognized_subcommand(std::string_view word, const Styled& usage) {
  auto s = start();
  s.add("unrecognized subcommand ");
  quote(s, word, Style::Invalid);
  return finish(std::move(s), usage);
}

ParseError invalid_subcommand(std::string_view word, const std::vector<std::string_view>& candidates,
                              const Styled& usage) {
  auto s = start();
  s.add("unrecognized subcommand ");
  quote(s, word, Style::Invalid);
  tip_similar(s, "subcommand", candidates);
  return finish(std::move(s), usage);
}

ParseError unnecessary_double_dash(std::string_view word, const Styled& usage) {
  auto s = start();
  s.add("unexpected argument ");
  quote(s, word, Style::Invalid);
  s.add(" found\n\n  ").add("tip:", Style::Valid).add(" subcommand ");
  quote(s, word, Style::Valid);
  s.add(" exists; to use it, remove the ");
  quote(s, "--", Style::Invalid);
  s.add(" before it");
  return finish(std::move(s), usage);
}

ParseError missing_subcommand(std::string_view bin_name, const std::vector<std::string_view>& subs,
                              const Styled& usage) {
  auto s = start();
  quote(s, bin_name, Style::Invalid);
  s.add(" requires a subcommand but one was not provided");
  values_list(s, "subcommands", subs);
  return finish(std::move(s), usage);
}

ParseError missing_required(const std::vector<Styled>& missing, const Styled& usage) {
  auto s = start();
  s.add("the following required arguments were not provided:");
  for (const auto& m : missing) s.add("\n  ").add(m.plain(), Style::Valid);
  return finish(std::move(s), usage);
}

ParseError conflict(std::string_view arg, const std::vector<std::string>& others, const Styled& usage) {
  auto s = start();
  s.add("the argument ");
  quote(s, arg, Style::Invalid);
  if (others.size() == 1 && others[0] == arg) {
    s.add(" cannot be used multiple times");
  } else {
    cannot_be_used_with(s, others);
  }
  return finish(std::move(s), usage);
}

ParseError subcommand_conflict(std::string_view sub, const std::vector<std::string>& others,
                               const Styled& usage) {
  auto s = start();
  s.add("the subcommand ");
  quote(s, sub, Style::Invalid);
  cannot_be_used_with(s, others);
  return finish(std::move(s), usage);
}

ParseError empty_value(std::string_view arg, std::string_view choices) {
  auto s = start();
  s.add("a value is required for ");
  quote(s, arg, Style::Invalid);
  s.add(" but none was supplied");
  values_list(s, "possible values", words(choices));
  return finish(std::move(s), {});
}

ParseError invalid_value(std::string_view arg, std::string_view value, std::string_view choices) {
  auto s = start();
  s.add("invalid value ");
  quote(s, value, Style::Invalid);
  s.add(" for ");
  quote(s, arg, Style::Literal);
  auto good = words(choices);
  values_list(s, "possible values", good);
  if (auto found = similar(value, good); !found.empty()) tip_similar(s, "value", {found.back()});
  return finish(std::move(s), {});
}

ParseError value_validation(std::string_view arg, std::string_view value, std::string_view reason) {
  auto s = start();
  s.add("invalid value ");
  quote(s, value, Style::Invalid);
  s.add(" for ");
  quote(s, arg, Style::Literal);
  s.add(": ").add(reason);
  return finish(std::move(s), {});
}

ParseError unneeded_value(std::string_view arg, std::string_view value, const Styled& usage) {
  auto s = start();
  s.add("unexpected value ");
  quote(s, value, Style::Invalid);
  s.add(" for ");
  quote(s, arg, Style::Literal);
  s.add(" found; no more were expected");
  return finish(std::move(s), usage);
}

ParseError invalid_utf8(const Styled& usage) {
  auto s = start();
  s.add("invalid UTF-8 was detected in one or more arguments");
  return finish(std::move(s), usage);
}

}  // namespace errors

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0, j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2) / m) / 3.0;
}

std::vector<std::string_view> similar(std::string_view word, const std::vector<std::string_view>& options) {
  std::vector<std::pair<double, std::string_view>> scored;
  for (auto o : options) {
    if (double score = jaro(word, o); score > kSimilarityCutoff) scored.emplace_back(score, o);
  }
  std::stable_sort(scored.begin(), scored.end(), [](auto& x, auto& y) { return x.first < y.first; });
  std::vector<std::string_view> out;
  for (auto& [score, o] : scored) out.push_back(o);
  return out;
}

}  // namespace kiv::argparse

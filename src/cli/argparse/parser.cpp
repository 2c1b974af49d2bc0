#include "cli/argparse/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "cli/argparse/usage.hpp"

namespace kiv::argparse {

namespace {

using Result = std::expected<void, ParseError>;

enum class Ident : unsigned char { Short, Long, Index, Default };

// What one word did to the parse state.
enum class Step : unsigned char {
  Done,   // consumed; nothing is waiting for a value
  Opt,    // an option that waits for its value in the next word
  Value,  // not an option after all: the word is a value
};

bool is_long(std::string_view a) { return a.size() > 2 && a.starts_with("--"); }
bool is_short(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

// Reads an integer the way the program's number arguments are read: an
// optional sign, then decimal digits. The error is the reader's message.
std::expected<std::int64_t, std::string> parse_i64(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool neg = s.front() == '-';
  if (s.front() == '+' || neg) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("invalid digit found in string");
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || mag > kMax + (neg ? 1 : 0))
    return std::unexpected(neg ? "number too small to fit in target type" : "number too large to fit in target type");
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("invalid digit found in string");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::unexpected("number too large to fit in target type");
  return v;
}

std::size_t utf8_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

class LevelParser {
 public:
  LevelParser(const Level& level, Matches& m, const std::vector<std::string>& argv, std::size_t& next,
              const HelpHooks& hooks)
      : lv_(level), m_(m), argv_(argv), i_(next), hooks_(hooks) {}

  Result run() {
    State state = State::Done;
    const ArgRef* state_arg = nullptr;
    std::size_t pos_counter = 1;
    bool valid_found = false;
    bool trailing = false;
    const CommandSpec* sub = nullptr;

    while (i_ < argv_.size()) {
      const std::string& word = argv_[i_++];
      std::string_view a = word;
      if (!trailing) {
        if (state == State::Done) {
          if (const auto* sc = possible_sub(a, valid_found)) {
            if (sc == &kHelpCommand) return std::unexpected(help_subcommand());
            sub = sc;
            break;
          }
        }
        bool takes_hyphens = state != State::Done && state_arg->spec->trailing;
        Step step = Step::Value;
        if (a == "--") {
          if (!takes_hyphens) {
            trailing = true;
            continue;
          }
        } else if (is_long(a)) {
          auto r = parse_long(a, takes_hyphens, pos_counter, valid_found, trailing);
          if (!r) return std::unexpected(r.error());
          step = *r;
        } else if (is_short(a)) {
          auto r = parse_short(a, takes_hyphens, pos_counter, valid_found, trailing);
          if (!r) return std::unexpected(r.error());
          step = *r;
        }
        if (step == Step::Done) {
          state = State::Done;
          continue;
        }
        if (step == Step::Opt) {
          state = State::Opt;
          state_arg = pending_->arg;
          continue;
        }
        if (state == State::Opt) {
          pending_->vals.push_back(word);
          state = State::Done;
          continue;
        }
      }
      const ArgRef* p = lv_.positional(pos_counter);
      if (!p) {
        (void)resolve();
        return std::unexpected(match_error(a, valid_found, trailing));
      }
      if (p->spec->trailing) trailing = true;
      if (auto r = resolve(); !r) return r;
      pending_ = Pending{p, Ident::Index, {word}};
      if (p->spec->multiple) {
        state = State::Pos;
        state_arg = p;
      } else {
        ++pos_counter;
        state = State::Done;
      }
      valid_found = true;
    }

    if (sub) {
      Level child = lv_.child(*sub);
      Matches& cm = m_.set_sub(*sub);
      if (auto r = LevelParser(child, cm, argv_, i_, hooks_).run(); !r) return r;
    }
    if (auto r = resolve(); !r) return r;
    for (const auto& a : lv_.args()) {
      if (a.spec->has_default && !m_.get(a.spec->id)) {
        if (auto r = react(a, Ident::Default, {std::string(a.spec->default_value)}); !r) return r;
      }
    }
    return validate(sub != nullptr);
  }

 private:
  enum class State : unsigned char { Done, Opt, Pos };
  struct Pending {
    const ArgRef* arg;
    Ident ident;
    std::vector<std::string> vals;
  };

  Styled help_usage_line() const { return usage_with_title(lv_, {}, required_ids(lv_)); }

  ParseError help_error(const Level& level, bool use_long) const {
    return {Outcome::Help, Styled(render_help(level, use_long, hooks_))};
  }

  const CommandSpec* possible_sub(std::string_view a, bool valid_found) const {
    if (lv_.spec().args_exclude_subs && valid_found) return nullptr;
    return lv_.find_sub(a);
  }

  // `<cmd> help [<sub>...]`: the full help of the named command.
  ParseError help_subcommand() {
    Level cur = lv_;
    for (; i_ < argv_.size(); ++i_) {
      const auto* sc = cur.find_sub(argv_[i_]);
      if (!sc) {
        return errors::unrecognized_subcommand(argv_[i_], usage_with_title(cur, {}, required_ids(cur)));
      }
      cur = cur.child(*sc);
    }
    return help_error(cur, true);
  }

  Result resolve() {
    if (!pending_) return {};
    auto p = std::move(*pending_);
    pending_.reset();
    return react(*p.arg, p.ident, std::move(p.vals));
  }

  Result react(const ArgRef& a, Ident ident, std::vector<std::string> vals) {
    if (auto r = resolve(); !r) return r;
    const auto& s = *a.spec;
    if (is_help_flag(s)) return std::unexpected(help_error(lv_, ident == Ident::Long));
    if (is_version_flag(s)) {
      return std::unexpected(
          ParseError{Outcome::Version, Styled(std::string(lv_.spec().name) + " " + std::string(lv_.spec().version) + "\n")});
    }
    bool from_cli = ident != Ident::Default;
    if (s.takes_value() && vals.empty()) return std::unexpected(errors::empty_value(display(s), s.choices));
    if (s.delimiter) {
      std::vector<std::string> split;
      for (const auto& v : vals) {
        std::size_t start = 0;
        for (std::size_t at; (at = v.find(s.delimiter, start)) != std::string::npos; start = at + 1)
          split.push_back(v.substr(start, at - start));
        split.push_back(v.substr(start));
      }
      vals = std::move(split);
    }
    if (m_.get(s.id) && !s.multiple) {
      return std::unexpected(errors::conflict(display(s), {display(s)}, help_usage_line()));
    }
    for (const auto& v : vals) {
      if (auto r = check_value(s, v); !r) return r;
    }
    auto& ma = m_.add(s, from_cli);
    ma.values.insert(ma.values.end(), vals.begin(), vals.end());
    return {};
  }

  Result check_value(const ArgSpec& s, const std::string& v) const {
    if (s.kind == Kind::Path) return {};
    if (!valid_utf8(v)) return std::unexpected(errors::invalid_utf8(help_usage_line()));
    auto invalid = [&](std::string_view shown, std::string_view reason) {
      return std::unexpected(errors::value_validation(display(s), shown, reason));
    };
    switch (s.kind) {
      case Kind::Text:
        if (!s.choices.empty() && !has_word(s.choices, v)) {
          return std::unexpected(errors::invalid_value(display(s), v, s.choices));
        }
        return {};
      case Kind::U32: {
        auto n = parse_i64(v);
        if (!n) return invalid(v, n.error());
        if (*n < 0 || *n > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
          auto shown = std::to_string(*n);
          return invalid(shown, shown + " is not in 0..=" + std::to_string(std::numeric_limits<std::uint32_t>::max()));
        }
        return {};
      }
      case Kind::U64:
      case Kind::Count:
        if (auto n = parse_u64(v); !n) return invalid(v, n.error());
        return {};
      case Kind::Checked:
        if (auto r = s.check(v); !r) return invalid(v, r.error());
        return {};
      case Kind::Path:
        break;
    }
    return {};
  }

  std::expected<Step, ParseError> parse_long(std::string_view a, bool takes_hyphens, std::size_t pos_counter,
                                             bool& valid_found, bool trailing) {
    if (takes_hyphens) return Step::Value;
    auto body = a.substr(2);
    auto eq = body.find('=');
    auto name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
    const ArgRef* arg = lv_.find_long(name);
    if (!arg) {
      if (const auto* p = lv_.positional(pos_counter); p && p->spec->trailing) return Step::Value;
      (void)resolve();
      return std::unexpected(did_you_mean_error(name, trailing));
    }
    valid_found = true;
    if (arg->spec->takes_value()) {
      if (value) {
        if (auto r = react(*arg, Ident::Long, {*value}); !r) return std::unexpected(r.error());
        return Step::Done;
      }
      if (auto r = resolve(); !r) return std::unexpected(r.error());
      pending_ = Pending{arg, Ident::Long, {}};
      return Step::Opt;
    }
    if (value) {
      std::vector<std::string_view> used;
      for (const auto& m : m_.args()) {
        if (m.given && !m.spec->hidden && !m.spec->required) used.push_back(m.spec->id);
      }
      used.push_back(arg->spec->id);
      auto usage = usage_with_title(lv_, used, required_ids(lv_));
      (void)resolve();
      return std::unexpected(errors::unneeded_value(display(*arg->spec), *value, usage));
    }
    if (auto r = react(*arg, Ident::Long, {}); !r) return std::unexpected(r.error());
    return Step::Done;
  }

  std::expected<Step, ParseError> parse_short(std::string_view a, bool takes_hyphens, std::size_t pos_counter,
                                              bool& valid_found, bool trailing) {
    if (takes_hyphens) return Step::Value;
    auto flags = a.substr(1);
    if (const auto* p = lv_.positional(pos_counter); p && p->spec->trailing) {
      for (char c : flags) {
        if (!lv_.find_short(c)) return Step::Value;
      }
    }
    for (std::size_t k = 0; k < flags.size();) {
      std::size_t len = std::min(utf8_len(static_cast<unsigned char>(flags[k])), flags.size() - k);
      const ArgRef* arg = len == 1 ? lv_.find_short(flags[k]) : nullptr;
      if (!arg) {
        (void)resolve();
        return std::unexpected(errors::unknown_argument("-" + std::string(flags.substr(k, len)), "", "",
                                                        !trailing && lv_.has_positionals(), help_usage_line()));
      }
      valid_found = true;
      k += len;
      if (!arg->spec->takes_value()) {
        if (auto r = react(*arg, Ident::Short, {}); !r) return std::unexpected(r.error());
        continue;
      }
      auto val = flags.substr(k);
      if (val.starts_with('=')) val.remove_prefix(1);
      if (!val.empty()) {
        if (auto r = react(*arg, Ident::Short, {std::string(val)}); !r) return std::unexpected(r.error());
        return Step::Done;
      }
      if (auto r = resolve(); !r) return std::unexpected(r.error());
      pending_ = Pending{arg, Ident::Short, {}};
      return Step::Opt;
    }
    return Step::Done;
  }

  std::vector<std::string_view> given_ids() const {
    std::vector<std::string_view> out;
    for (const auto& m : m_.args()) {
      if (m.given && !m.spec->hidden) out.push_back(m.spec->id);
    }
    return out;
  }

  ParseError did_you_mean_error(std::string_view name, bool trailing) {
    auto longs = lv_.longs();
    auto found = similar(name, {longs.begin(), longs.end()});
    std::string flag, sub;
    if (!found.empty()) {
      flag = found.back();
      if (const auto* a = lv_.find_long(flag)) m_.add(*a->spec, true);
    } else {
      std::size_t best = argv_.size();
      for (const auto& s : lv_.subs()) {
        auto child_longs = lv_.child(*s.spec).longs();
        auto c = similar(name, {child_longs.begin(), child_longs.end()});
        if (c.empty()) continue;
        auto at = std::find(argv_.begin() + i_, argv_.end(), s.spec->name);
        auto where = static_cast<std::size_t>(at - argv_.begin());
        if (at == argv_.end() || where >= best) continue;
        best = where;
        flag = c.back();
        sub = s.spec->name;
      }
    }
    bool any_trailing_positional = std::any_of(lv_.args().begin(), lv_.args().end(),
                                               [](const ArgRef& a) { return a.spec->trailing; });
    bool trailing_tip = (flag.empty() || any_trailing_positional) && !trailing && lv_.has_positionals();
    return errors::unknown_argument("--" + std::string(name), flag.empty() ? "" : "--" + flag, sub, trailing_tip,
                                    usage_with_title(lv_, given_ids(), required_ids(lv_)));
  }

  ParseError match_error(std::string_view a, bool valid_found, bool trailing) const {
    if (trailing && possible_sub(a, valid_found)) return errors::unnecessary_double_dash(a, help_usage_line());
    bool trailing_tip = !trailing && lv_.has_positionals() && (is_long(a) || is_short(a));
    if (!lv_.subs().empty()) {
      if (lv_.spec().args_exclude_subs && valid_found) {
        std::vector<std::string> others;
        for (const auto& m : m_.args()) others.push_back(display(*m.spec));
        return errors::subcommand_conflict(a, others, help_usage_line());
      }
      if (auto c = similar(a, lv_.sub_names()); !c.empty()) return errors::invalid_subcommand(a, c, help_usage_line());
      if (!lv_.has_positionals()) return errors::unrecognized_subcommand(a, help_usage_line());
    }
    return errors::unknown_argument(a, "", "", trailing_tip, help_usage_line());
  }

  static bool conflicts(const ArgSpec& x, const ArgSpec& y) {
    return has_word(x.conflicts, y.id) || has_word(y.conflicts, x.id);
  }

  Result validate(bool has_sub) {
    if (!has_sub && lv_.spec().sub_policy == Subs::Required) {
      if (std::none_of(m_.args().begin(), m_.args().end(), [](const MatchedArg& m) { return m.given; })) {
        return std::unexpected(ParseError{Outcome::HelpOnMissing, Styled(render_help(lv_, false, hooks_))});
      }
      return std::unexpected(errors::missing_subcommand(lv_.bin_name(), lv_.sub_names(), help_usage_line()));
    }

    std::vector<const ArgSpec*> present;
    for (const auto& m : m_.args()) {
      if (m.given) present.push_back(m.spec);
    }
    for (const auto* x : present) {
      std::vector<std::string_view> ids;
      std::vector<std::string> shown;
      for (const auto* y : present) {
        if (x == y || !conflicts(*x, *y)) continue;
        if (std::find(ids.begin(), ids.end(), y->id) != ids.end()) continue;
        ids.push_back(y->id);
        shown.push_back(display(*y));
      }
      if (ids.empty()) continue;
      std::vector<std::string_view> used, req;
      for (const auto* p : present) {
        if (!p->hidden && std::find(ids.begin(), ids.end(), p->id) == ids.end()) used.push_back(p->id);
      }
      for (auto u : used) {
        for_each_word(lv_.find(u)->spec->requires_, [&](std::string_view r) {
          bool known = std::find(used.begin(), used.end(), r) != used.end() ||
                       std::find(ids.begin(), ids.end(), r) != ids.end();
          if (!known) req.push_back(r);
        });
      }
      req.insert(req.end(), used.begin(), used.end());
      return std::unexpected(errors::conflict(display(*x), shown, usage_with_title(lv_, req, required_ids(lv_))));
    }

    auto required = required_ids(lv_);
    for (const auto* x : present) {
      for_each_word(x->requires_, [&](std::string_view r) {
        if (std::find(required.begin(), required.end(), r) == required.end()) required.push_back(r);
      });
    }
    std::vector<std::string_view> missing;
    std::size_t highest = 0;
    auto note_missing = [&](const ArgRef& a) {
      missing.push_back(a.spec->id);
      highest = std::max(highest, a.index);
    };
    for (auto id : required) {
      if (m_.given(id)) continue;
      const auto* a = lv_.find(id);
      if (!a) continue;
      bool excused = std::any_of(present.begin(), present.end(), [&](auto* p) { return conflicts(*a->spec, *p); });
      if (!excused) note_missing(*a);
    }
    for (const auto& a : lv_.args()) {
      if (a.spec->required_unless.empty() || m_.given(a.spec->id)) continue;
      bool any = false;
      for_each_word(a.spec->required_unless, [&](std::string_view u) { any = any || m_.given(u); });
      if (!any) note_missing(a);
    }
    for (const auto& a : lv_.args()) {
      if (a.spec->positional() && !m_.given(a.spec->id) && a.index < highest &&
          std::find(missing.begin(), missing.end(), a.spec->id) == missing.end()) {
        missing.push_back(a.spec->id);
      }
    }
    if (missing.empty()) return {};
    auto used = given_ids();
    used.insert(used.end(), missing.begin(), missing.end());
    return std::unexpected(
        errors::missing_required(required_usage(lv_, missing, &m_, required), usage_with_title(lv_, used, required)));
  }

  const Level& lv_;
  Matches& m_;
  const std::vector<std::string>& argv_;
  std::size_t& i_;
  const HelpHooks& hooks_;
  std::optional<Pending> pending_;
};

// A global argument given at any level counts at every level.
void propagate_globals(const Level& root, Matches& m) {
  for (const auto& a : root.args()) {
    if (!a.spec->global) continue;
    bool given = false;
    for (const Matches* at = &m; at; at = at->sub()) given = given || at->given(a.spec->id);
    if (!given) continue;
    for (Matches* at = &m; at; at = at->sub_mut()) {
      if (auto* ma = at->get(a.spec->id)) {
        ma->given = true;
      } else {
        at->add(*a.spec, true);
      }
    }
  }
}

}  // namespace

std::expected<Matches, ParseError> parse(const CommandSpec& root, const std::vector<std::string>& argv,
                                         const HelpHooks& hooks) {
  std::string bin(root.name);
  if (!argv.empty()) {
    std::string_view a0 = argv[0];
    auto base = a0.substr(a0.find_last_of('/') + 1);
    if (!base.empty() && valid_utf8(base)) bin = base;
  }
  Level level(root, bin);
  Matches m(root);
  std::size_t next = 1;
  if (auto r = LevelParser(level, m, argv, next, hooks).run(); !r) return std::unexpected(r.error());
  propagate_globals(level, m);
  return m;
}

}  // namespace kiv::argparse

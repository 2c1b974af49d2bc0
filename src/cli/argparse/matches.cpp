#include "cli/argparse/matches.hpp"

#include <charconv>

namespace kiv::argparse {

bool Matches::given(std::string_view id) const {
  const auto* m = get(id);
  return m && m->given;
}

std::optional<std::string_view> Matches::text(std::string_view id) const {
  const auto* m = get(id);
  if (!m || m->values.empty()) return std::nullopt;
  return m->values.front();
}

std::vector<std::string_view> Matches::texts(std::string_view id) const {
  std::vector<std::string_view> out;
  if (const auto* m = get(id)) out.assign(m->values.begin(), m->values.end());
  return out;
}

std::optional<std::uint64_t> Matches::number(std::string_view id) const {
  auto t = text(id);
  if (!t) return std::nullopt;
  auto s = *t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

MatchedArg* Matches::get(std::string_view id) {
  for (auto& a : args_) {
    if (a.spec->id == id) return &a;
  }
  return nullptr;
}

const MatchedArg* Matches::get(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.spec->id == id) return &a;
  }
  return nullptr;
}

MatchedArg& Matches::add(const ArgSpec& spec, bool given) {
  if (auto* m = get(spec.id)) return *m;
  return args_.emplace_back(MatchedArg{&spec, given, {}});
}

Matches& Matches::set_sub(const CommandSpec& spec) {
  sub_ = std::make_unique<Matches>(spec);
  return *sub_;
}

}  // namespace kiv::argparse

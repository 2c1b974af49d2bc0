// The match tree: what the parser found on a command line, one node per
// command level, each holding its arguments' values (given or defaulted) and
// the matched subcommand below it. Verbs read their values here by argument id.
//
// A value that the parser checked (numbers, possible values, custom readers)
// is stored as the text that was given; reading it as a number cannot fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/argparse/decl.hpp"

namespace kiv::argparse {

struct MatchedArg {
  const ArgSpec* spec;
  bool given;  // from the command line; false for a default
  std::vector<std::string> values;
};

class Matches {
 public:
  explicit Matches(const CommandSpec& spec) : spec_(&spec) {}

  const CommandSpec& spec() const { return *spec_; }
  // The subcommand matched below this level, or null.
  const Matches* sub() const { return sub_.get(); }

  // Whether the argument was given on the command line.
  bool given(std::string_view id) const;
  // A flag's value: true when given.
  bool flag(std::string_view id) const { return given(id); }
  // The argument's (first) value, given or defaulted; none when absent.
  std::optional<std::string_view> text(std::string_view id) const;
  // Every value of the argument in command-line order.
  std::vector<std::string_view> texts(std::string_view id) const;
  // The value of a numeric argument.
  std::optional<std::uint64_t> number(std::string_view id) const;

  // Building, for the parser.
  const std::vector<MatchedArg>& args() const { return args_; }
  MatchedArg* get(std::string_view id);
  const MatchedArg* get(std::string_view id) const;
  MatchedArg& add(const ArgSpec& spec, bool given);
  Matches& set_sub(const CommandSpec& spec);
  Matches* sub_mut() { return sub_.get(); }

 private:
  const CommandSpec* spec_;
  std::vector<MatchedArg> args_;
  std::unique_ptr<Matches> sub_;
};

}  // namespace kiv::argparse

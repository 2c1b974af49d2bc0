// Colour decisions and the help markup renderer.
#include "cli/helpfmt.hpp"

#include <gtest/gtest.h>

namespace kiv::helpfmt {
namespace {

TEST(Helpfmt, ColourDecisionFollowsTheVariablesThenTheTerminal) {
  struct Case {
    bool no_color;
    std::optional<std::string_view> clicolor, force;
    bool terminal, expected;
  };
  const Case cases[] = {
      {false, {}, {}, true, true},
      {false, {}, {}, false, false},
      {true, {}, "1", false, true},      // forced even with NO_COLOR and no terminal
      {false, {}, "0", true, true},      // "0" does not force: the terminal decides
      {false, {}, "0", false, false},
      {false, {}, "", false, false},     // empty does not force
      {true, {}, "", true, false},       // NO_COLOR with an empty value still turns colour off
      {false, "0", {}, true, false},
      {false, "1", {}, true, true},      // any other CLICOLOR keeps the terminal rule
      {false, "1", {}, false, false},
      {true, "1", {}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_color({c.no_color, c.clicolor, c.force, c.terminal}), c.expected)
        << c.no_color << " " << c.clicolor.value_or("-") << " " << c.force.value_or("-") << " " << c.terminal;
  }
}

TEST(Helpfmt, MarkupRendersWithAndWithoutColour) {
  struct Case {
    std::string_view in, plain, colored;
  };
  const Case cases[] = {
      {"## Title\nbody", "Title\nbody", "\x1b[1mTitle\x1b[22m\nbody"},
      {"##Title", "##Title", "##Title"},
      {"####### seven", "####### seven", "####### seven"},
      {"a ## b", "a ## b", "a ## b"},
      {"**word**", "word", "\x1b[1mword\x1b[22m"},
      {"****", "****", "****"},
      {"**open", "**open", "**open"},
      {"**two\n lines**", "two\n lines", "\x1b[1mtwo\n lines\x1b[22m"},
      {"**two\nlines**", "**two\nlines**", "**two\nlines**"},
      {"`code` x", "code x", "\x1b[36mcode\x1b[39m x"},
      {"``", "``", "``"},
      {"[label](http://x)", "label", "label"},
      {"[label] (x)", "[label] (x)", "[label] (x)"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"em — dash 漢字", "em — dash 漢字", "em — dash 漢字"},
      {"**`k`**", "k", "\x1b[1m\x1b[36mk\x1b[39m\x1b[22m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_help_text(c.in, false), c.plain) << c.in;
    EXPECT_EQ(render_help_text(c.in, true), c.colored) << c.in;
  }
}

}  // namespace
}  // namespace kiv::helpfmt

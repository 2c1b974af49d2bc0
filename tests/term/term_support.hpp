// Helpers for the screen tests.
#pragma once

#include <string>

#include "base/utf8.hpp"
#include "term/screen.hpp"

namespace kiv::test {

// The visible text of a screen: one line per row, each ended by '\n', the
// characters with their combining marks, spacer halves left out and trailing
// blanks trimmed (the form of `tmux capture-pane -p`).
inline std::string screen_text(const screen::Screen& s) {
  std::string out;
  for (uint16_t r = 0; r < s.rows(); ++r) {
    std::u32string line;
    for (uint16_t c = 0; c < s.cols(); ++c) {
      const screen::ScreenCell cell = s.cell(r, c);
      if (cell.kind == screen::CellKind::Spacer) continue;
      line += cell.ch;
      line.append(cell.combining.begin(), cell.combining.end());
    }
    while (!line.empty() && line.back() == U' ') line.pop_back();
    for (char32_t ch : line) out += utf8::encode(ch);
    out += '\n';
  }
  return out;
}

}  // namespace kiv::test

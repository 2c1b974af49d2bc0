// The screen model and the interpretation of escape sequences.
#include "term/screen.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/support.hpp"
#include "term_support.hpp"

namespace kiv::screen {
namespace {

Screen fed(uint16_t rows, uint16_t cols, std::string_view bytes) {
  Screen s(rows, cols);
  s.feed(bytes);
  return s;
}

// The text of one row (trailing blanks trimmed).
std::string row_text(const Screen& s, uint16_t row) {
  const std::string all = test::screen_text(s);
  size_t start = 0;
  for (uint16_t r = 0; r < row; ++r) start = all.find('\n', start) + 1;
  return all.substr(start, all.find('\n', start) - start);
}

Position at(uint16_t row, uint16_t col) { return {row, col}; }

CellStyle styled(auto&& change) {
  CellStyle s;
  change(s);
  return s;
}

// --- Creation and the fresh repaint

TEST(Screen, ZeroSizesBecomeOne) {
  Screen s(0, 0);
  EXPECT_EQ(s.rows(), 1);
  EXPECT_EQ(s.cols(), 1);
  EXPECT_EQ(s.region(), (std::pair<uint16_t, uint16_t>{0, 0}));
}

TEST(Screen, FreshRepaint) {
  EXPECT_EQ(Screen(24, 80).repaint(), "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H");
  EXPECT_EQ(Screen(24, 80).repaint(), test::golden("term/fresh.repaint"));
}

TEST(Screen, CursorPositionIsOneBased) {
  EXPECT_EQ(fed(24, 80, "\x1b[5;12H").cursor_position(), (std::pair<uint16_t, uint16_t>{5, 12}));
}

// --- Printing and wrapping

TEST(Screen, FullLineLeavesPendingWrapAndTheNextCharacterWraps) {
  Screen s = fed(3, 5, "abcde");
  EXPECT_EQ(s.cursor(), at(0, 4));
  EXPECT_TRUE(s.pending_wrap());
  s.feed("f");
  EXPECT_EQ(row_text(s, 1), "f");
  EXPECT_EQ(s.cursor(), at(1, 1));
  EXPECT_FALSE(s.pending_wrap());
}

TEST(Screen, CarriageReturnOrMovementClearsPendingWrap) {
  for (std::string_view clear : {"\r", "\x1b[D", "\x1b[1;5H", "\b", "\x1b" "8"}) {
    Screen s = fed(3, 5, "\x1b" "7abcde");
    s.feed(clear);
    EXPECT_FALSE(s.pending_wrap()) << testing::PrintToString(std::string(clear));
    s.feed("Z");
    EXPECT_EQ(row_text(s, 1), "") << testing::PrintToString(std::string(clear));
  }
}

TEST(Screen, WrapOnTheBottomLineScrolls) {
  Screen s = fed(2, 3, "abcdefg");
  EXPECT_EQ(test::screen_text(s), "def\ng\n");
}

TEST(Screen, WideCharacterTakesTwoCells) {
  Screen s = fed(2, 5, "a\xe6\x97\xa5" "b");
  EXPECT_EQ(s.cell(0, 1).ch, U'\u65e5');
  EXPECT_EQ(s.cell(0, 1).kind, CellKind::Wide);
  EXPECT_EQ(s.cell(0, 2).kind, CellKind::Spacer);
  EXPECT_EQ(s.cell(0, 3).ch, U'b');
  EXPECT_EQ(s.cursor(), at(0, 4));
}

TEST(Screen, WideCharacterAtTheLastColumnGoesToTheNextLine) {
  Screen s = fed(2, 5, "abcd\xe6\x97\xa5");
  EXPECT_EQ(row_text(s, 0), "abcd");
  EXPECT_EQ(s.cell(1, 0).kind, CellKind::Wide);
  EXPECT_EQ(s.cursor(), at(1, 2));
}

TEST(Screen, WideCharacterOnAOneColumnScreenTakesOneCell) {
  Screen s = fed(2, 1, "\xe6\x97\xa5");
  EXPECT_EQ(s.cell(0, 0).ch, U'\u65e5');
  EXPECT_EQ(s.cell(0, 0).kind, CellKind::Normal);
  EXPECT_TRUE(s.pending_wrap());
}

TEST(Screen, CombiningCharacters) {
  // At column 0 without pending wrap: dropped.
  EXPECT_TRUE(fed(2, 5, "\xcc\x81").cell(0, 0).combining.empty());
  // After a letter: attached to it.
  EXPECT_EQ(fed(2, 5, "e\xcc\x81").cell(0, 0).combining, std::vector<char32_t>{U'\u0301'});
  // After a double-width character: on the Wide half, not the Spacer.
  Screen wide = fed(2, 5, "\xe6\x97\xa5\xcc\x81");
  EXPECT_EQ(wide.cell(0, 0).combining, std::vector<char32_t>{U'\u0301'});
  EXPECT_TRUE(wide.cell(0, 1).combining.empty());
  // With pending wrap: on the last column's cell; the cursor does not move.
  Screen last = fed(2, 3, "abc\xcc\x81");
  EXPECT_EQ(last.cell(0, 2).combining, std::vector<char32_t>{U'\u0301'});
  EXPECT_TRUE(last.pending_wrap());
}

TEST(Screen, CombiningMarksPerCellAreBounded) {
  std::string marks = "e";
  for (int i = 0; i < 1000; ++i) marks += "\xcc\x81";
  EXPECT_EQ(fed(1, 5, marks).cell(0, 0).combining.size(), 32u);
}

TEST(Screen, C1ControlsDecodedFromUtf8ShowNothing) {
  Screen s = fed(1, 5, "a\xc2\x85" "b");
  EXPECT_EQ(row_text(s, 0), "ab");
  EXPECT_TRUE(s.cell(0, 0).combining.empty());
}

TEST(Screen, OverwritingHalfOfAWideCharacterBreaksIt) {
  Screen left = fed(1, 6, "\xe6\x97\xa5\x1b[1GX");
  EXPECT_EQ(left.cell(0, 1).ch, U' ');
  EXPECT_EQ(left.cell(0, 1).kind, CellKind::Normal);
  Screen right = fed(1, 6, "\xe6\x97\xa5\x1b[2GX");
  EXPECT_EQ(right.cell(0, 0).ch, U' ');
  EXPECT_EQ(right.cell(0, 0).kind, CellKind::Normal);
  EXPECT_EQ(row_text(right, 0), " X");
}

TEST(Screen, TextRunsActLikeTheirCharactersOneByOne) {
  // Printable ASCII reaches the grid a row's worth at a time; at the edges of
  // a run and between its rows it must do what one character at a time does.
  const std::string wide = "\xe6\x97\xa5";  // two cells
  struct Case {
    uint16_t rows, cols;
    std::string bytes;
    std::string text;
    Position cursor;
    bool pending_wrap;
  };
  const Case cases[] = {
      {2, 4, "abcdefghij", "efgh\nij\n", at(1, 2), false},  // wraps twice, scrolling once
      {2, 4, "abcdefgh", "abcd\nefgh\n", at(1, 3), true},   // ends on the last column
      {3, 3, "\x1b[2;3r\x1b[2;1Habcdefghi", "\ndef\nghi\n", at(2, 2), true},  // scrolls only the region
      {1, 1, "abc", "c\n", at(0, 0), true},
      {1, 6, wide + wide + "\x1b[1;2Hxy", " xy\n", at(0, 3), false},    // starts on a spacer, ends on a wide half
      {1, 6, wide + wide + "\x1b[1;1Hxyz", "xyz\n", at(0, 3), false},  // ends before a spacer
      {1, 6, "a" + wide + wide + "\x1b[1;3Hxyz", "a xyz\n", at(0, 5), false},
      {1, 4, "e\xcc\x81\xcc\x82" "f\x1b[1;1Hxyz", "xyz\n", at(0, 3), false},  // marks go with their cell
      {1, 6, "\x1b(0qx\x1b(Bqx", "\u2500\u2502qx\n", at(0, 4), false},
      {2, 3, "ab\x1b[3b", "abb\nbb\n", at(1, 2), false},  // repeats the run's last character
  };
  for (const auto& c : cases) {
    const auto name = testing::PrintToString(c.bytes);
    Screen whole = fed(c.rows, c.cols, c.bytes);
    EXPECT_EQ(test::screen_text(whole), c.text) << name;
    EXPECT_EQ(whole.cursor(), c.cursor) << name;
    EXPECT_EQ(whole.pending_wrap(), c.pending_wrap) << name;
    Screen bytewise(c.rows, c.cols);
    for (char b : c.bytes) bytewise.feed(std::string_view(&b, 1));
    EXPECT_EQ(bytewise.repaint(), whole.repaint()) << name;
    EXPECT_EQ(bytewise.pending_wrap(), whole.pending_wrap()) << name;
  }
}

TEST(Screen, CombiningMarksMoveWithTheirCharacter) {
  const std::string e = "e\xcc\x81";  // e and a combining acute
  struct Case {
    std::string bytes;
    std::string text;  // the screen (3 rows of 5)
  };
  const Case cases[] = {
      {"a" + e + "b\x1b[1;1H\x1b[2@", "  a" + e + "b\n\n\n"},         // insert characters
      {"a" + e + "b\x1b[1;1H\x1b[P", e + "b\n\n\n"},                  // delete characters
      {"abcd" + e + "\x1b[1;1H\x1b[@", " abcd\n\n\n"},                // pushed off the row
      {"a" + e + "\x1b[1;2H\x1b[X", "a\n\n\n"},                       // erased
      {"a" + e + "\r\nx\x1b[1;1H\x1b[L", "\na" + e + "\nx\n"},      // insert lines
      {"a" + e + "\r\nx\r\n\n", "x\n\n\n"},                         // scrolled off
      {e + "\x1b[?1049h" + e + "\x1b[?1049l", e + "\n\n\n"},          // each grid keeps its own
      {e + "\x1b[?1049h" + e + "\x1b[2J\x1b[?1049h", "\n\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::screen_text(fed(3, 5, c.bytes)), c.text) << testing::PrintToString(c.bytes);
  }
  // Resizing keeps the marks of the cells it keeps.
  Screen s = fed(3, 5, "ab" + e + "\r\n" + e + e);
  s.resize(2, 2);
  EXPECT_EQ(test::screen_text(s), "ab\n" + e + e + "\n");
  s.resize(3, 5);
  s.feed("\x1b[2;1H\x1b[@");
  EXPECT_EQ(test::screen_text(s), "ab\n " + e + e + "\n\n");
}

// Any output, cut anywhere: the screen does not depend on where the chunks
// of output end (runs of text, sequences and characters are all cut).
TEST(Screen, ChunkBoundariesDoNotChangeTheScreen) {
  const std::string_view tokens[] = {
      "\x1b[", "\x1b]0;t\x07", "\x1bP1q\x1b\\", "\x1b(0", "\x1b(B", "\x1b)0", "\x0e", "\x0f", "\x1b" "7",
      "\x1b" "8", "\x1bM", "\x1b" "D", "\x1b" "E", "\x1b" "c", "\x07", "\x18", ";", ":", "?", "1049h", "47h", "25l",
      "38;5;", "48;2;", "1", "3", "12", "m", "H", "J", "K", "L", "M", "P", "@", "X", "S", "T", "b", "r", "A", "C", "G",
      "\r", "\n", "\t", "\b", "\xe6\x97\xa5", "\xcc\x81", "\xf0\x9f\x98\x80", "\xc2\x85", "\xed\xa0\x80",
      "\xe2\x94\x80", "\xef\xbd\x81", "\xe6", "\x9f"};
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    for (size_t k = below(200); k > 0; --k) {
      if (below(3) == 0) {
        for (size_t len = below(100); len > 0; --len) stream += static_cast<char>(0x20 + below(95));
      } else {
        stream += tokens[below(std::size(tokens))];
      }
    }
    const auto rows = static_cast<uint16_t>(below(8));
    const auto cols = static_cast<uint16_t>(below(20));
    const Screen whole = fed(rows, cols, stream);
    Screen bytewise(rows, cols);
    for (char b : stream) bytewise.feed(std::string_view(&b, 1));
    Screen chunked(rows, cols);
    for (size_t i = 0; i < stream.size();) {
      const size_t n = 1 + below(40);
      (void)chunked.feed_collect(std::string_view(stream).substr(i, n));
      i += n;
    }
    for (const Screen* other : {&bytewise, &chunked}) {
      ASSERT_EQ(other->repaint(), whole.repaint()) << "round " << round << " " << testing::PrintToString(stream);
      ASSERT_EQ(test::screen_text(*other), test::screen_text(whole)) << "round " << round;
      ASSERT_EQ(other->pending_wrap(), whole.pending_wrap()) << "round " << round;
    }
  }
}

// --- Controls

TEST(Screen, TabStopsEveryEightColumnsWithTheLastColumnAsFinalStop) {
  EXPECT_EQ(fed(1, 80, "\t").cursor(), at(0, 8));
  EXPECT_EQ(fed(1, 80, "\x1b[76G\t").cursor(), at(0, 79));
  EXPECT_EQ(fed(1, 80, "\x1b[3I").cursor(), at(0, 24));
  EXPECT_EQ(fed(1, 80, "\x1b[20G\x1b[Z").cursor(), at(0, 16));
  EXPECT_EQ(fed(1, 80, "\x1b[17G\x1b[2Z").cursor(), at(0, 0));
  EXPECT_EQ(fed(1, 80, "\x1b[9Z").cursor(), at(0, 0));
}

TEST(Screen, BackspaceAtColumnZeroStaysAndClearsPendingWrap) {
  Screen s = fed(2, 1, "a");
  ASSERT_TRUE(s.pending_wrap());
  s.feed("\b");
  EXPECT_EQ(s.cursor(), at(0, 0));
  EXPECT_FALSE(s.pending_wrap());
}

TEST(Screen, LineFeedKeepsTheColumn) { EXPECT_EQ(fed(3, 10, "abc\n\x0b\x0c").cursor(), at(2, 3)); }

// --- Cursor movement

TEST(Screen, CursorMovement) {
  struct Case {
    std::string_view bytes;
    Position cursor;
  };
  const Case cases[] = {
      {"\x1b[10;10H\x1b[0G", at(9, 0)},
      {"\x1b[10;10H\x1b[G", at(9, 0)},
      {"\x1b[10;10H\x1b[0;0H", at(0, 0)},
      {"\x1b[10;10H\x1b[H", at(0, 0)},
      {"\x1b[99;99H", at(23, 79)},
      {"\x1b[5;5f", at(4, 4)},
      {"\x1b[10;10H\x1b[3A", at(6, 9)},
      {"\x1b[10;10H\x1b[99A", at(0, 9)},
      {"\x1b[10;10H\x1b[3B", at(12, 9)},
      {"\x1b[10;10H\x1b[3e", at(12, 9)},
      {"\x1b[10;10H\x1b[99B", at(23, 9)},
      {"\x1b[10;10H\x1b[3C", at(9, 12)},
      {"\x1b[10;10H\x1b[3a", at(9, 12)},
      {"\x1b[10;10H\x1b[3D", at(9, 6)},
      {"\x1b[10;10H\x1b[99D", at(9, 0)},
      {"\x1b[10;10H\x1b[2E", at(11, 0)},
      {"\x1b[10;10H\x1b[2F", at(7, 0)},
      {"\x1b[10;10H\x1b[7`", at(9, 6)},
      {"\x1b[10;10H\x1b[7d", at(6, 9)},
      // Vertical movements and H ignore the scroll region.
      {"\x1b[5;10r\x1b[20;1H", at(19, 0)},
      {"\x1b[5;10r\x1b[7;1H\x1b[99A", at(0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fed(24, 80, c.bytes).cursor(), c.cursor) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Screen, SaveAndRestoreCursor) {
  Screen s = fed(24, 80, "\x1b[5;6H\x1b" "7\x1b[H\x1b" "8");
  EXPECT_EQ(s.cursor(), at(4, 5));
  s.feed("\x1b[H\x1b" "8");  // the saved cursor stays for later restores
  EXPECT_EQ(s.cursor(), at(4, 5));
  // Restoring without a saved cursor does nothing; restoring limits to the screen.
  EXPECT_EQ(fed(24, 80, "\x1b[3;3H\x1b" "8").cursor(), at(2, 2));
  Screen big = fed(24, 80, "\x1b[20;70H\x1b" "7");
  big.resize(10, 40);
  big.feed("\x1b" "8");
  EXPECT_EQ(big.cursor(), at(9, 39));
}

// --- Scrolling and the scroll region

TEST(Screen, LineFeedAtTheRegionBottomScrollsOnlyTheRegion) {
  Screen s = fed(5, 4, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\n");
  EXPECT_EQ(test::screen_text(s), "1\n3\n4\n\n5\n");
  EXPECT_EQ(s.cursor(), at(3, 0));
}

TEST(Screen, LineFeedOnTheLastLineBelowTheRegionDoesNothing) {
  Screen s = fed(5, 4, "1\r\n2\r\n3\r\n4\r\n5\x1b[1;3r\x1b[5;1H\n");
  EXPECT_EQ(test::screen_text(s), "1\n2\n3\n4\n5\n");
  EXPECT_EQ(s.cursor(), at(4, 0));
}

TEST(Screen, ReverseIndexAtTheRegionTopScrollsDown) {
  Screen s = fed(4, 4, "1\r\n2\r\n3\r\n4\x1b[2;3r\x1bM");
  EXPECT_EQ(test::screen_text(s), "1\n\n2\n4\n");
  Screen top = fed(3, 4, "1\r\n2\x1b[H\x1bM\x1bM");
  EXPECT_EQ(test::screen_text(top), "\n\n1\n");
}

TEST(Screen, InvalidRegionsChangeNothing) {
  for (std::string_view bad : {"\x1b[5;5r", "\x1b[5;30r", "\x1b[6;5r"}) {
    Screen s = fed(24, 80, "\x1b[2;4r\x1b[7;8H");
    s.feed(bad);
    EXPECT_EQ(s.region(), (std::pair<uint16_t, uint16_t>{1, 3}));
    EXPECT_EQ(s.cursor(), at(6, 7));
  }
}

TEST(Screen, SettingTheRegionMovesTheCursorToItsTop) {
  Screen s = fed(24, 80, "\x1b[10;10H\x1b[3;10r");
  EXPECT_EQ(s.cursor_position(), (std::pair<uint16_t, uint16_t>{3, 1}));
  EXPECT_TRUE(s.repaint().ends_with("\x1b[0m\x1b[3;10r\x1b[?25h\x1b[3;1H"));
  s.feed("\x1b[r");
  EXPECT_EQ(s.region(), (std::pair<uint16_t, uint16_t>{0, 23}));
  EXPECT_EQ(s.cursor(), at(0, 0));
}

TEST(Screen, ScrollUpAndDownMoveOnlyTheRegion) {
  Screen s = fed(5, 4, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[S");
  EXPECT_EQ(test::screen_text(s), "1\n3\n4\n\n5\n");
  s.feed("\x1b[2T");
  EXPECT_EQ(test::screen_text(s), "1\n\n\n3\n5\n");
  s.feed("\x1b[65535S");
  EXPECT_EQ(test::screen_text(s), "1\n\n\n\n5\n");
}

TEST(Screen, PrivateRegionIsPassedThrough) {
  Screen s(24, 80);
  EXPECT_EQ(s.feed_collect("\x1b[?1;2r"), "\x1b[?1;2r");
  EXPECT_EQ(s.region(), (std::pair<uint16_t, uint16_t>{0, 23}));
}

// --- Editing

TEST(Screen, EditingOperations) {
  struct Case {
    std::string_view bytes;
    std::string text;  // the screen (3 rows of 6)
  };
  const Case cases[] = {
      {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[J", "abcdef\ngh\n\n"},
      {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[1J", "\n   jkl\nmnopqr\n"},
      {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[2J", "\n\n\n"},
      {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[3J", "\n\n\n"},
      {"abcdef\r\nghijkl\x1b[2;3H\x1b[K", "abcdef\ngh\n\n"},
      {"abcdef\r\nghijkl\x1b[2;3H\x1b[1K", "abcdef\n   jkl\n\n"},
      {"abcdef\r\nghijkl\x1b[2;3H\x1b[2K", "abcdef\n\n\n"},
      {"abcdef\x1b[1;2H\x1b[2X", "a  def\n\n\n"},
      {"abcdef\x1b[1;2H\x1b[99X", "a\n\n\n"},
      {"abcdef\x1b[1;2H\x1b[2@", "a  bcd\n\n\n"},
      {"abcdef\x1b[1;2H\x1b[99@", "a\n\n\n"},
      {"abcdef\x1b[1;2H\x1b[2P", "adef\n\n\n"},
      {"abcdef\x1b[1;2H\x1b[99P", "a\n\n\n"},
      {"a\r\nb\r\nc\x1b[2;1H\x1b[L", "a\n\nb\n"},
      {"a\r\nb\r\nc\x1b[1;1H\x1b[M", "b\nc\n\n"},
      {"a\r\nb\r\nc\x1b[1;1H\x1b[9M", "\n\n\n"},
      // Outside the region, insert and delete lines do nothing.
      {"a\r\nb\r\nc\x1b[1;2r\x1b[3;1H\x1b[L\x1b[M", "a\nb\nc\n"},
      // Inside it, they stop at its bottom.
      {"a\r\nb\r\nc\x1b[1;2r\x1b[1;1H\x1b[L", "\na\nc\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::screen_text(fed(3, 6, c.bytes)), c.text) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Screen, EditingNextToWideCharactersBreaksThem) {
  const std::string_view wide = "\xe6\x97\xa5";  // two cells
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {std::string("a") + std::string(wide) + "b\x1b[1;3H\x1b[K", "a"},       // erase from the spacer
      {std::string("a") + std::string(wide) + "b\x1b[1;2H\x1b[X", "a  b"},    // erase the wide half
      {std::string("a") + std::string(wide) + "b\x1b[1;3H\x1b[P", "a b"},     // delete the spacer
      {std::string("a") + std::string(wide) + "b\x1b[1;3H\x1b[@", "a   b"},   // insert at the spacer
      {std::string("abc") + std::string(wide) + "\x1b[1;1H\x1b[@", " abc"},  // the pair is pushed past the end
  };
  for (const auto& c : cases) {
    Screen s = fed(1, 5, c.bytes);
    EXPECT_EQ(row_text(s, 0), c.text) << testing::PrintToString(c.bytes);
    for (uint16_t col = 0; col < s.cols(); ++col) {
      const bool wide_cell = s.cell(0, col).kind == CellKind::Wide;
      const bool spacer_next = col + 1 < s.cols() && s.cell(0, col + 1).kind == CellKind::Spacer;
      EXPECT_EQ(wide_cell, spacer_next) << testing::PrintToString(c.bytes) << " col " << col;
    }
  }
}

TEST(Screen, ErasedCellsTakeThePenBackground) {
  Screen s = fed(2, 6, "abcdef\x1b[1;3H\x1b[1;41m\x1b[K");
  EXPECT_EQ(s.cell(0, 4).style, styled([](CellStyle& st) { st.bg = CellColor::indexed(1); }));
  EXPECT_EQ(s.cell(0, 4).ch, U' ');
  // Painted as coloured spaces up to the end of the row.
  EXPECT_NE(s.repaint().find("\x1b[1;1Hab\x1b[0;41m    "), std::string::npos) << s.repaint();
  // With a default background the erased cells are blank and are not written.
  Screen plain = fed(2, 6, "abcdef\x1b[1;3H\x1b[1m\x1b[K");
  EXPECT_EQ(plain.cell(0, 4), ScreenCell{});
  EXPECT_NE(plain.repaint().find("\x1b[1;1Hab\x1b[0;1m"), std::string::npos);
}

// --- SGR

TEST(Screen, Sgr) {
  struct Case {
    std::string_view bytes;
    CellStyle pen;
  };
  const Case cases[] = {
      {"\x1b[1;2;3;4;5;7;8;9m", styled([](CellStyle& s) {
         s.bold = s.dim = s.italic = s.underline = s.blink = s.inverse = s.hidden = s.strikethrough = true;
       })},
      {"\x1b[1;2;3;4;5;7;8;9;22;23;24;25;27;28;29m", CellStyle{}},
      {"\x1b[1;31;42m\x1b[m", CellStyle{}},
      {"\x1b[1;31;42m\x1b[0m", CellStyle{}},
      {"\x1b[31;42m", styled([](CellStyle& s) { s.fg = CellColor::indexed(1); s.bg = CellColor::indexed(2); })},
      {"\x1b[97;107m", styled([](CellStyle& s) { s.fg = CellColor::indexed(15); s.bg = CellColor::indexed(15); })},
      {"\x1b[31;42;39;49m", CellStyle{}},
      {"\x1b[38;5;300m", styled([](CellStyle& s) { s.fg = CellColor::indexed(44); })},
      {"\x1b[48;2;1;2;3m", styled([](CellStyle& s) { s.bg = CellColor::rgb(1, 2, 3); })},
      // Too short: unchanged, and what there was is used up (the 4 is not underline).
      {"\x1b[38;2;10;20m", CellStyle{}},
      {"\x1b[38;2;10;4m", CellStyle{}},
      {"\x1b[38;5m", CellStyle{}},
      {"\x1b[38;7m", styled([](CellStyle& s) { s.inverse = true; })},
      {"\x1b[1;38;5;9;4m", styled([](CellStyle& s) { s.bold = s.underline = true; s.fg = CellColor::indexed(9); })},
      {"\x1b[38:2::1:2:3m", styled([](CellStyle& s) { s.fg = CellColor::rgb(1, 2, 3); })},
      {"\x1b[38:2:1:2:3m", styled([](CellStyle& s) { s.fg = CellColor::rgb(1, 2, 3); })},
      {"\x1b[48:5:200m", styled([](CellStyle& s) { s.bg = CellColor::indexed(200); })},
      {"\x1b[38:2:1:2m", CellStyle{}},
      {"\x1b[4:3m", styled([](CellStyle& s) { s.underline = true; })},
      {"\x1b[6;10;21;26;53m", CellStyle{}},
      // Intermediates do not matter to m.
      {"\x1b[>4;1m", styled([](CellStyle& s) { s.underline = s.bold = true; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fed(1, 10, c.bytes).pen(), c.pen) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Screen, SgrText) {
  EXPECT_EQ(sgr_text({}), "\x1b[0m");
  EXPECT_EQ(sgr_text(styled([](CellStyle& s) { s.bold = true; s.fg = CellColor::indexed(1); s.bg = CellColor::indexed(200); })),
            "\x1b[0;1;31;48;5;200m");
  EXPECT_EQ(sgr_text(styled([](CellStyle& s) { s.fg = CellColor::indexed(12); s.bg = CellColor::indexed(8); })),
            "\x1b[0;94;100m");
  EXPECT_EQ(sgr_text(styled([](CellStyle& s) { s.strikethrough = s.inverse = true; s.fg = CellColor::rgb(1, 2, 3); })),
            "\x1b[0;7;9;38;2;1;2;3m");
}

// --- Modes and the alternate grid

TEST(Screen, AlternateScreen1049SavesAndRestoresTheCursor) {
  Screen s = fed(24, 80, "main\x1b[5;6H\x1b[?1049h");
  EXPECT_TRUE(s.alternate_active());
  EXPECT_EQ(s.cursor(), at(0, 0));
  s.feed("alt\x1b[?1049l");
  EXPECT_FALSE(s.alternate_active());
  EXPECT_EQ(s.cursor(), at(4, 5));
  EXPECT_EQ(row_text(s, 0), "main");
}

TEST(Screen, AlternateScreen47And1047DoNotTouchTheCursor) {
  for (std::string_view mode : {"47", "1047"}) {
    Screen s = fed(24, 80, "\x1b[5;6H\x1b[?" + std::string(mode) + "h\x1b[3;3H");
    s.feed("\x1b[?" + std::string(mode) + "l");
    EXPECT_EQ(s.cursor(), at(2, 2)) << mode;
  }
}

TEST(Screen, EnteringTheAlternateGridClearsIt) {
  Screen s = fed(24, 80, "\x1b[?1049hold\x1b[?1049l\x1b[?47h");
  EXPECT_EQ(row_text(s, 0), "");
}

TEST(Screen, Entering1049TwiceClearsAgainWithoutMovingTheCursor) {
  Screen s = fed(24, 80, "\x1b[5;5H\x1b[?1049hxyz\x1b[3;3H\x1b[?1049h");
  EXPECT_EQ(row_text(s, 0), "");
  EXPECT_EQ(s.cursor(), at(2, 2));
  s.feed("\x1b[?1049l");
  EXPECT_EQ(s.cursor(), at(4, 4));
}

TEST(Screen, Entering47WhileOnTheAlternateGridDoesNothing) {
  Screen s = fed(24, 80, "\x1b[?47hxyz\x1b[?47h");
  EXPECT_EQ(row_text(s, 0), "xyz");
  EXPECT_EQ(s.cursor(), at(0, 3));
}

TEST(Screen, Esc7And1049ShareTheSavedCursor) {
  Screen s = fed(24, 80, "\x1b[2;2H\x1b" "7\x1b[6;6H\x1b[?1049h\x1b[?1049l");
  EXPECT_EQ(s.cursor(), at(5, 5));
  EXPECT_FALSE(s.saved_cursor().has_value());
  s.feed("\x1b[9;9H\x1b" "8");
  EXPECT_EQ(s.cursor(), at(8, 8));
}

TEST(Screen, OnlyTheFirstModeParameterCounts) {
  Screen s = fed(24, 80, "\x1b[?25l\x1b[?25;1049h");
  EXPECT_TRUE(s.cursor_visible());
  EXPECT_FALSE(s.alternate_active());
  Screen off = fed(24, 80, "\x1b[?25l");
  EXPECT_FALSE(off.cursor_visible());
  EXPECT_TRUE(off.repaint().ends_with("\x1b[?25l\x1b[1;1H"));
}

TEST(Screen, SequencesTheModelDoesNotKeepChangeNothing) {
  const std::string before = "ab\x1b[1;31m\x1b[2;3H";
  const Screen base = fed(4, 10, before);
  for (std::string_view seq : {"\x1b[s", "\x1b[u", "\x1b[c", "\x1b[4h", "\x1b[?7l", "\x1b[5n", "\x1b[6n", "\x1b=",
                               "\x1b[?2004h", "\x1bP1$qm\x1b\\", "\x1b]8;;https://x\x07"}) {
    Screen s = fed(4, 10, before);
    s.feed(seq);
    EXPECT_EQ(s.repaint(), base.repaint()) << testing::PrintToString(std::string(seq));
  }
  // Autowrap stays on and insert mode stays off.
  Screen s = fed(2, 3, "\x1b[?7l\x1b[4habcd\x1b[1;1HX");
  EXPECT_EQ(test::screen_text(s), "Xbc\nd\n");
}

// --- Titles and OSC

TEST(Screen, Titles) {
  EXPECT_EQ(fed(2, 10, "\x1b]0;a;b\x07").title(), "a;b");
  EXPECT_EQ(fed(2, 10, "\x1b]2;t\x1b\\").title(), "t");
  EXPECT_EQ(fed(2, 10, "\x1b]2\x07").title(), "");
  EXPECT_EQ(fed(2, 10, "\x1b]2;\xff" "x\x07").title(), "\xef\xbf\xbdx");
  EXPECT_EQ(fed(2, 10, "\x1b]1;icon\x07").title(), std::nullopt);
  EXPECT_EQ(fed(2, 10, "\x1b]8;;target\x07").title(), std::nullopt);
}

TEST(Screen, TitleOnTheAlternateGridIsRepaintedAfterTheGridSelection) {
  EXPECT_TRUE(fed(2, 10, "\x1b[?1049h\x1b]2;t\x07").repaint().starts_with("\x1b[?1049h\x1b]2;t\x07\x1b[0m\x1b[2J"));
}

// --- Capture

TEST(Screen, CaptureKeepsWhatTheModelDoesNotActOn) {
  Screen s(24, 80);
  EXPECT_EQ(s.feed_collect("\x07\x1b[?2004h\x1b(B\x1b]1;x\x1b\\\x1b[6n\x1b[5n"),
            "\x07\x1b[?2004h\x1b(B\x1b]1;x\x1b\\");
  EXPECT_EQ(s.feed_collect("\x1b]8;;target\x07\x1b]0;t\x07\x1b[1;31mtext\x1b[2J"), "");
  EXPECT_EQ(s.feed_collect("\x1b[;5 q\x1b[?1;1000h\x1b]52;c;aGk=\x07\x1bPq#\x1b\\\x1b="),
            "\x1b[0;5 q\x1b[?1;1000h\x1b]52;c;aGk=\x07\x1b=");
  EXPECT_EQ(s.feed_collect("\x1b[>c\x1b[38:2::1:2:3x\x0e\x0f"), "\x1b[>c\x1b[38:2:0:1:2:3x\x0e\x0f");
}

TEST(Screen, WithoutCaptureNothingIsCollected) {
  Screen s(24, 80);
  s.feed("\x07\x1b[?2004h");
  EXPECT_EQ(s.feed_collect("x"), "");
}

// --- Resize

TEST(Screen, ResizeCropsAndPadsWithoutReflow) {
  Screen s = fed(3, 6, "abcdef\r\nghijkl\r\nmnopqr\x1b[3;6H");
  s.resize(2, 4);
  EXPECT_EQ(test::screen_text(s), "abcd\nghij\n");
  EXPECT_EQ(s.cursor(), at(1, 3));
  s.resize(3, 8);
  EXPECT_EQ(test::screen_text(s), "abcd\nghij\n\n");
  EXPECT_EQ(s.region(), (std::pair<uint16_t, uint16_t>{0, 2}));
  s.resize(0, 0);
  EXPECT_EQ(s.rows(), 1);
  EXPECT_EQ(s.cols(), 1);
}

TEST(Screen, ShrinkingThroughAWideCharacterLeavesAStyledSpace) {
  Screen s = fed(1, 6, "ab\x1b[1;32m\xe6\x97\xa5");
  s.resize(1, 3);
  EXPECT_EQ(s.cell(0, 2).ch, U' ');
  EXPECT_EQ(s.cell(0, 2).kind, CellKind::Normal);
  EXPECT_EQ(s.cell(0, 2).style.fg, CellColor::indexed(2));
}

TEST(Screen, ResizeResetsTheRegionAndPendingWrap) {
  Screen s = fed(10, 5, "\x1b[2;5r\x1b[1;1Habcde");
  ASSERT_TRUE(s.pending_wrap());
  s.resize(10, 6);
  EXPECT_FALSE(s.pending_wrap());
  EXPECT_EQ(s.region(), (std::pair<uint16_t, uint16_t>{0, 9}));
}

// --- Full reset

TEST(Screen, FullResetKeepsOnlyTheSizeAndTheCapture) {
  Screen s = fed(4, 8, "text\x1b[1m\x1b]2;t\x07\x1b[2;3r\x1b[?25l\x1b" "7\x1b(0\x1b[?1049h");
  const std::string collected = s.feed_collect("\x07\x1b" "c\x07");
  EXPECT_EQ(collected, "\x07\x07");
  EXPECT_EQ(s.repaint(), Screen(4, 8).repaint());
  EXPECT_FALSE(s.saved_cursor().has_value());
  s.feed("q");
  EXPECT_EQ(s.cell(0, 0).ch, U'q');  // line drawing is off again
}

// --- Split sequences

TEST(Screen, HalfASequenceTakesEffectWhenCompleted) {
  Screen s(24, 80);
  s.feed("\x1b[5;");
  EXPECT_EQ(s.repaint(), Screen(24, 80).repaint());
  s.feed("7H");
  EXPECT_EQ(s.cursor(), at(4, 6));
}

// --- Beyond the basic set: what real programs send

TEST(Screen, RepeatPrintsTheLastCharacterAgain) {
  EXPECT_EQ(row_text(fed(1, 20, "ab\x1b[3b"), 0), "abbbb");
  EXPECT_EQ(row_text(fed(1, 20, "\x1b[3b"), 0), "");  // nothing printed yet
  EXPECT_EQ(row_text(fed(2, 4, "x\x1b[5b"), 1), "xx");  // wraps like printing
}

TEST(Screen, LineDrawingCharacterSet) {
  Screen s = fed(3, 10, "\x1b(0lqk\x1b(Bq\x1b)0\x0eq\x0fq");
  EXPECT_EQ(row_text(s, 0), "\u250c\u2500\u2510q\u2500q");
  // A repaint taken while line drawing is selected selects it again.
  Screen on = fed(3, 10, "\x1b(0");
  EXPECT_TRUE(on.repaint().ends_with("\x1b[1;1H\x1b(0"));
  Screen shifted = fed(3, 10, "\x1b)0\x0e");
  EXPECT_TRUE(shifted.repaint().ends_with("\x1b[1;1H\x1b)0\x0e"));
}

// --- Golden repaints of small scenes

struct Scene {
  const char* name;
  uint16_t rows, cols;
  std::string_view bytes;
};

class Scenes : public ::testing::TestWithParam<Scene> {};

TEST_P(Scenes, RepaintMatchesGolden) {
  const Scene& sc = GetParam();
  Screen s = fed(sc.rows, sc.cols, sc.bytes);
  const std::string repaint = s.repaint();
  EXPECT_EQ(repaint, test::golden(std::string("term/") + sc.name + ".repaint"));
  // The repaint draws the same screen on a fresh one.
  Screen viewer(sc.rows, sc.cols);
  viewer.feed(repaint);
  EXPECT_EQ(test::screen_text(viewer), test::screen_text(s));
  EXPECT_EQ(viewer.repaint(), repaint);
}

INSTANTIATE_TEST_SUITE_P(
    Term, Scenes,
    ::testing::Values(
        Scene{"cursor", 6, 20, "start\x1b[3;5Hmid\x1b[2A\x1b[4Cup\x1b[5;1Hrow5\x1b[10Gcol10\x1b[H\x1b[2B\x1b[1Cx"},
        Scene{"region", 8, 12,
              "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\x1b[3;6r\x1b[6;1H\n\nnew\x1b[3;1H\x1bM\x1bMtop\x1b[4;1H\x1b[L"
              "ins"},
        Scene{"sgr", 4, 40,
              "plain \x1b[1mbold\x1b[22m \x1b[3;4mit-ul\x1b[0m \x1b[31;47mred/white\x1b[m\r\n"
              "\x1b[38;5;208m208\x1b[39m \x1b[48;2;10;20;30mrgb-bg\x1b[49m \x1b[92mbright\x1b[0m "
              "\x1b[7;9minv-strike\x1b[0m\r\n\x1b[44m\x1b[K\x1b[0mafter"},
        Scene{"wide", 3, 7, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e" "e\xcc\x81\xe4\xb8\xad\x1b[1;2Hx"},
        Scene{"wrap", 3, 5, "abcdefghijklm\x1b[1;5HZ\r\nend"},
        Scene{"alternate", 4, 10, "main\x1b[?1049h\x1b]2;title\x07" "alt\x1b[?25l"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::screen

// The screen model of a hosted program: what its terminal shows.
//
// A `Screen` runs everything the child prints through the escape-sequence
// parser (vtparse.hpp) and acts on what the parser reports: two grids of
// styled cells (primary and alternate; no scrollback), the cursor, the scroll
// region, the title, the pen and a few modes. From it come the repaint (bytes
// that redraw the visible screen on a fresh terminal) and the 1-based cursor
// position for answering cursor queries.
//
// Sequences the model does not act on are dropped, except while
// `feed_collect` runs: then they are re-encoded into a capture that the caller
// sends after a repaint, so that a viewer still gets them (a bell, a keyboard
// mode, a character-set selection).
//
// Feeding never fails and is bounded: every count in a sequence is limited
// by the grid or by 65535, strings by the parser's limits. Ordinary text is
// written in place without allocating.
//
// A screen has no lock of its own: its owner serialises every call (the
// broker touches it only under the session's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/vtparse.hpp"

namespace kiv::screen {

// Default; Indexed (index); or Rgb (r, g, b). Fields that the kind does not
// use stay 0, so equality compares colours.
struct CellColor {
  enum class Kind : uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  uint8_t index = 0;
  uint8_t r = 0, g = 0, b = 0;

  static constexpr CellColor indexed(uint8_t n) { return {Kind::Indexed, n, 0, 0, 0}; }
  static constexpr CellColor rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return {Kind::Rgb, 0, red, green, blue};
  }
  bool operator==(const CellColor&) const = default;
};

struct CellStyle {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool blink = false;
  bool inverse = false;
  bool hidden = false;
  bool strikethrough = false;
  CellColor fg;
  CellColor bg;
  bool operator==(const CellStyle&) const = default;
};

// Normal, the left half of a double-width character, its right half.
enum class CellKind : uint8_t { Normal = 0, Wide = 1, Spacer = 2 };

struct ScreenCell {
  std::vector<char32_t> combining;  // zero-width characters after ch, in arrival order
  CellStyle style;
  char32_t ch = U' ';  // a space for blank, erased and spacer cells
  CellKind kind = CellKind::Normal;
  bool operator==(const ScreenCell&) const = default;
};

struct Position {
  uint16_t row = 0;  // 0-based
  uint16_t col = 0;
  bool operator==(const Position&) const = default;
};

// ESC [ <codes> m for `style`: "0", one code per set flag, then the colours.
std::string sgr_text(const CellStyle& style);

class Screen {
 public:
  // Each size is raised to 1 when 0.
  Screen(uint16_t rows, uint16_t cols);

  // Runs `bytes` through the parser and acts on it. A sequence may be split
  // across calls.
  void feed(std::string_view bytes);
  // Feeds `bytes` and returns, re-encoded, what the model did not act on.
  std::string feed_collect(std::string_view bytes);
  // New sizes (each raised to 1 when 0); content is cropped or padded with
  // blank cells, never reflowed; the region becomes the whole screen.
  void resize(uint16_t rows, uint16_t cols);
  // The bytes that draw the visible screen on a fresh terminal.
  std::string repaint() const;
  // The cursor, 1-based: (row + 1, col + 1).
  std::pair<uint16_t, uint16_t> cursor_position() const;

  // State, for the broker's views and for tests.
  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  // A cell of the grid being shown. Requires row < rows(), col < cols().
  const ScreenCell& cell(uint16_t row, uint16_t col) const { return active()[row][col]; }
  Position cursor() const { return cursor_; }
  bool pending_wrap() const { return pending_wrap_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_active() const { return alternate_active_; }
  const std::optional<std::string>& title() const { return title_; }
  const CellStyle& pen() const { return pen_; }
  std::pair<uint16_t, uint16_t> region() const { return {region_top_, region_bottom_}; }
  const std::optional<Position>& saved_cursor() const { return saved_cursor_; }

 private:
  struct Interp;
  friend struct Interp;
  using Row = std::vector<ScreenCell>;
  using Grid = std::vector<Row>;

  // Character sets that can be designated into G0 and G1.
  enum class Charset : uint8_t { Ascii, DecGraphics };

  Grid& active() { return alternate_active_ ? alternate_ : primary_; }
  const Grid& active() const { return alternate_active_ ? alternate_ : primary_; }
  // Every cell of `g` becomes the blank cell, in place.
  void blank(Grid& g);
  ScreenCell erase_cell() const;

  void put_char(char32_t c);
  void attach_combining(char32_t c);
  void line_feed();
  void reverse_index();
  void scroll_up(uint32_t n);
  void scroll_down(uint32_t n);
  // Moves rows [top, bottom] of the active grid by n, up (the top rows leave)
  // or down; the rows that enter are made of the erase cell.
  void scroll_rows(uint16_t top, uint16_t bottom, uint32_t n, bool up);
  void break_wide_at(uint16_t row, uint16_t col);
  void break_wide_edges(uint16_t row, uint16_t a, uint16_t b);
  void clamp_cursor();
  void switch_alternate(bool enable, bool save);
  void full_reset();

  // Cursor movement that clears pending wrap.
  void move_to(uint32_t row, uint32_t col);

  // Editing operations (CSI @ J K L M P X).
  void erase_in_display(uint16_t mode);
  void erase_in_line(uint16_t mode);
  void erase_chars(uint16_t n);
  void insert_chars(uint16_t n);
  void delete_chars(uint16_t n);
  void insert_lines(uint16_t n);
  void delete_lines(uint16_t n);
  void set_region(uint16_t top, uint16_t bottom);
  void set_private_mode(uint16_t mode, bool set);
  void apply_sgr(const vtparse::Params& params);

  uint16_t rows_;
  uint16_t cols_;
  Grid primary_;
  Grid alternate_;
  Position cursor_;
  std::optional<Position> saved_cursor_;
  uint16_t region_top_ = 0;
  uint16_t region_bottom_;
  bool alternate_active_ = false;
  bool cursor_visible_ = true;
  bool pending_wrap_ = false;
  CellStyle pen_;
  std::optional<std::string> title_;
  // Line drawing: G0 and G1 designations and which one is shifted in.
  Charset g0_ = Charset::Ascii;
  Charset g1_ = Charset::Ascii;
  bool shifted_out_ = false;
  // The last graphic character printed, for REP (CSI b); 0 when none.
  char32_t last_printed_ = 0;
  std::optional<std::string> capture_;
  vtparse::Parser parser_;
};

// A screen of rows x cols, each raised to 1 when 0.
inline Screen new_screen(uint16_t rows, uint16_t cols) { return Screen(rows, cols); }

}  // namespace kiv::screen

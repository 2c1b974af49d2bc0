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
// written in place without allocating: a grid is one array of small plain
// cells whose rows are reached through a table of row indices (scrolling
// moves indices, not cells), and the rare combining marks live in a side
// table.
//
// A screen has no lock of its own: its owner serialises every call (the
// broker touches it only under the session's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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

// A copy of one cell, as `Screen::cell` hands it out.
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
  // A copy of a cell of the grid being shown. Requires row < rows(), col < cols().
  ScreenCell cell(uint16_t row, uint16_t col) const;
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

  // A style in nine bytes: each colour as its kind and three bytes (the
  // index, or r, g, b), the flags as bits.
  struct PackedStyle {
    struct Color {
      CellColor::Kind kind = CellColor::Kind::Default;
      uint8_t v0 = 0, v1 = 0, v2 = 0;
      bool operator==(const Color&) const = default;
    };
    Color fg, bg;
    uint8_t flags = 0;
    static PackedStyle of(const CellStyle& s);
    CellStyle style() const;
    bool operator==(const PackedStyle&) const = default;
  };
  // A cell as the grid keeps it: sixteen bytes of plain data, copied and
  // compared whole.
  struct Cell {
    char32_t ch = U' ';
    PackedStyle style;
    CellKind kind = CellKind::Normal;
    bool marked = false;  // it has combining marks, in its grid's `marks`
    uint8_t unused = 0;
    bool operator==(const Cell&) const = default;
  };
  // Filling and scrolling copy cells by the row: one vector store each.
  static_assert(sizeof(Cell) == 16 && std::is_trivially_copyable_v<Cell>);
  // rows x cols cells, each row's cells together; shown row r is
  // cells[order[r] * cols, +cols). The combining marks of the marked cells
  // are kept by the cell's index in `cells`.
  struct Grid {
    std::vector<Cell> cells;
    std::vector<uint16_t> order;
    std::unordered_map<uint32_t, std::vector<char32_t>> marks;
  };

  // Character sets that can be designated into G0 and G1.
  enum class Charset : uint8_t { Ascii, DecGraphics };

  Grid& active() { return alternate_active_ ? alternate_ : primary_; }
  const Grid& active() const { return alternate_active_ ? alternate_ : primary_; }
  static Grid make_grid(uint16_t rows, uint16_t cols);
  // The cells of shown row `r` of `g` (or of the active grid).
  Cell* line(Grid& g, uint16_t r) { return g.cells.data() + size_t{g.order[r]} * cols_; }
  const Cell* line(const Grid& g, uint16_t r) const { return g.cells.data() + size_t{g.order[r]} * cols_; }
  Cell* line(uint16_t r) { return line(active(), r); }
  const Cell* line(uint16_t r) const { return line(active(), r); }
  // Every cell of `g` becomes the blank cell, in place.
  void blank(Grid& g);
  Cell erase_cell() const;
  static uint32_t index_of(const Grid& g, const Cell& c) { return static_cast<uint32_t>(&c - g.cells.data()); }
  // Cells [a, b) of `row` (a row of `g`) become copies of `with` (unmarked).
  void fill_cells(Grid& g, Cell* row, uint16_t a, uint16_t b, const Cell& with);
  // Removes the combining marks of `c`, a cell of `g`.
  static void drop_marks(Grid& g, Cell& c);
  // std::rotate of cells [first, last) of `row`, the marks going along.
  static void rotate_cells(Grid& g, Cell* row, uint16_t first, uint16_t middle, uint16_t last);

  void put_char(char32_t c);
  // Prints a run of printable ASCII (0x20..0x7E) exactly as put_char of each
  // byte in turn would, a row's worth at a time.
  void put_ascii(std::string_view run);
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
  PackedStyle pen_packed_;  // pen_ as cells keep it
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

#include "term/screen.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/utf8.hpp"

namespace kiv::screen {

namespace {

// Zero-width characters kept per cell; more are dropped so that a stream of
// combining marks cannot grow one cell without bound.
constexpr size_t kMaxCombining = 32;
// Fixed tab stops.
constexpr uint16_t kTabWidth = 8;

// Display width: 2 for East Asian wide and fullwidth characters, 0 for
// characters that join the one before (combining marks, format characters,
// Hangul medial and final jamo), -1 for controls (nothing to show), else 1.
int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  if (c < 0x7F) return 1;
  if (c == 0xAD) return 1;  // the soft hyphen shows
  const auto u = static_cast<UChar32>(c);
  const int8_t type = u_charType(u);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  if (c >= 0x1160 && c <= 0x11FF) return 0;
  if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
  const int eaw = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
  return (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
}

// DEC special graphics: the line-drawing set that 0x5F..0x7E select while it
// is designated and shifted in.
char32_t dec_graphic(char32_t c) {
  static constexpr char32_t kMap[] = {
      U'\u00A0', U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0',
      U'\u00B1', U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C',
      U'\u23BA', U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534',
      U'\u252C', U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7',
  };
  return (c >= 0x5F && c <= 0x7E) ? kMap[c - 0x5F] : c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out += utf8::encode(c);
  }
}

void append_number(std::string& out, uint32_t n) { out += std::to_string(n); }

// Bytes read as UTF-8, each malformed byte becoming U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const auto d = utf8::decode_at(bytes, i);
    append_utf8(out, d.ch);
    i += d.len;
  }
  return out;
}

void append_color(std::string& out, const CellColor& color, uint16_t base) {
  if (color.kind == CellColor::Kind::Indexed) {
    const uint16_t n = color.index;
    out += ';';
    if (n < 8) {
      append_number(out, base + n);
    } else if (n <= 15) {
      append_number(out, base + 60 + (n - 8));
    } else {
      append_number(out, base + 8);
      out += ";5;";
      append_number(out, n);
    }
  } else if (color.kind == CellColor::Kind::Rgb) {
    out += ';';
    append_number(out, base + 8);
    out += ";2;";
    append_number(out, color.r);
    out += ';';
    append_number(out, color.g);
    out += ';';
    append_number(out, color.b);
  }
}

}  // namespace

std::string sgr_text(const CellStyle& s) {
  std::string out = "\x1b[0";
  const std::pair<bool, char> flags[] = {{s.bold, '1'},   {s.dim, '2'},    {s.italic, '3'}, {s.underline, '4'},
                                         {s.blink, '5'},  {s.inverse, '7'}, {s.hidden, '8'}, {s.strikethrough, '9'}};
  for (const auto& [set, code] : flags) {
    if (set) {
      out += ';';
      out += code;
    }
  }
  append_color(out, s.fg, 30);
  append_color(out, s.bg, 40);
  out += 'm';
  return out;
}

// ---------------------------------------------------------------------------
// Grid operations

Screen::Screen(uint16_t rows, uint16_t cols)
    : rows_(std::max<uint16_t>(rows, 1)), cols_(std::max<uint16_t>(cols, 1)), region_bottom_(rows_ - 1) {
  primary_ = make_grid(rows_, cols_);
  alternate_ = primary_;
}

Screen::Grid Screen::make_grid(uint16_t rows, uint16_t cols) {
  Grid g;
  g.cells.assign(size_t{rows} * cols, Cell{});
  g.order.resize(rows);
  std::iota(g.order.begin(), g.order.end(), uint16_t{0});
  return g;
}

Screen::PackedStyle Screen::PackedStyle::of(const CellStyle& s) {
  // The bytes a kind does not use are 0 (see CellColor), so this loses nothing.
  auto color = [](const CellColor& c) {
    return c.kind == CellColor::Kind::Indexed ? Color{c.kind, c.index, 0, 0} : Color{c.kind, c.r, c.g, c.b};
  };
  PackedStyle out;
  out.fg = color(s.fg);
  out.bg = color(s.bg);
  const bool flags[] = {s.bold, s.dim, s.italic, s.underline, s.blink, s.inverse, s.hidden, s.strikethrough};
  for (size_t i = 0; i < std::size(flags); ++i) out.flags |= static_cast<uint8_t>(flags[i] << i);
  return out;
}

CellStyle Screen::PackedStyle::style() const {
  auto color = [](const Color& c) {
    if (c.kind == CellColor::Kind::Indexed) return CellColor{c.kind, c.v0, 0, 0, 0};
    return CellColor{c.kind, 0, c.v0, c.v1, c.v2};
  };
  CellStyle s;
  s.fg = color(fg);
  s.bg = color(bg);
  bool* const out[] = {&s.bold, &s.dim, &s.italic, &s.underline, &s.blink, &s.inverse, &s.hidden, &s.strikethrough};
  for (size_t i = 0; i < std::size(out); ++i) *out[i] = (flags >> i) & 1;
  return s;
}

ScreenCell Screen::cell(uint16_t row, uint16_t col) const {
  const Grid& g = active();
  const Cell& c = line(g, row)[col];
  ScreenCell out;
  if (c.marked) out.combining = g.marks.at(index_of(g, c));
  out.style = c.style.style();
  out.ch = c.ch;
  out.kind = c.kind;
  return out;
}

Screen::Cell Screen::erase_cell() const {
  Cell c;
  c.style.bg = pen_packed_.bg;
  return c;
}

void Screen::drop_marks(Grid& g, Cell& c) {
  if (!c.marked) return;
  g.marks.erase(index_of(g, c));
  c.marked = false;
}

void Screen::fill_cells(Grid& g, Cell* row, uint16_t a, uint16_t b, const Cell& with) {
  // Marks are rare: with none in the grid there is nothing to remove.
  if (!g.marks.empty()) {
    for (uint16_t c = a; c < b; ++c) drop_marks(g, row[c]);
  }
  // Whole-cell copies (one 16-byte store each) rather than field by field.
  const Cell value = with;
  for (uint16_t c = a; c < b; ++c) std::memcpy(static_cast<void*>(row + c), &value, sizeof(Cell));
}

void Screen::rotate_cells(Grid& g, Cell* row, uint16_t first, uint16_t middle, uint16_t last) {
  std::vector<std::pair<uint16_t, std::vector<char32_t>>> moved;  // new column, marks
  if (!g.marks.empty()) {
    for (uint16_t c = first; c < last; ++c) {
      if (!row[c].marked) continue;
      const auto to = static_cast<uint16_t>(c >= middle ? c - (middle - first) : c + (last - middle));
      moved.emplace_back(to, std::move(g.marks.extract(index_of(g, row[c])).mapped()));
    }
  }
  std::rotate(row + first, row + middle, row + last);
  for (auto& [c, marks] : moved) g.marks.emplace(index_of(g, row[c]), std::move(marks));
}

void Screen::blank(Grid& g) {
  for (uint16_t r = 0; r < rows_; ++r) fill_cells(g, line(g, r), 0, cols_, Cell{});
}

void Screen::put_char(char32_t c) {
  const int w = char_width(c);
  if (w < 0) return;
  if (w == 0) {
    attach_combining(c);
    return;
  }
  const bool wide = w == 2 && cols_ > 1;
  if (pending_wrap_) {
    cursor_.col = 0;
    line_feed();
    pending_wrap_ = false;
  }
  if (wide && cursor_.col + 2 > cols_) {
    cursor_.col = 0;
    line_feed();
  }
  const uint16_t n = wide ? 2 : 1;
  const uint16_t col = cursor_.col;
  Grid& g = active();
  Cell* row = line(g, cursor_.row);
  // The usual case touches no double-width pair: skip the call.
  if (row[col].kind == CellKind::Spacer || (col + n < cols_ && row[col + n].kind == CellKind::Spacer)) {
    break_wide_edges(cursor_.row, col, static_cast<uint16_t>(std::min(col + n, static_cast<int>(cols_))));
  }
  drop_marks(g, row[col]);
  row[col] = Cell{c, pen_packed_, wide ? CellKind::Wide : CellKind::Normal};
  if (wide) {
    drop_marks(g, row[col + 1]);
    row[col + 1] = Cell{U' ', pen_packed_, CellKind::Spacer};
  }
  if (col + n < cols_) {
    cursor_.col = col + n;
  } else {
    cursor_.col = cols_ - 1;
    pending_wrap_ = true;
  }
  last_printed_ = c;
}

void Screen::put_ascii(std::string_view run) {
  // Each byte is one column wide and never combines, so a run fills the row
  // from the cursor on; it wraps (under pending wrap) between rows exactly
  // where put_char would.
  size_t i = 0;
  while (i < run.size()) {
    if (pending_wrap_) {
      cursor_.col = 0;
      line_feed();
      pending_wrap_ = false;
    }
    const uint16_t col = cursor_.col;
    const auto k = static_cast<uint16_t>(std::min<size_t>(run.size() - i, cols_ - col));
    const auto end = static_cast<uint16_t>(col + k);
    Grid& g = active();
    Cell* row = line(g, cursor_.row);
    // Writing [col, end) one by one breaks at most the pairs cut at its two
    // edges; the pairs inside are overwritten anyway.
    if (row[col].kind == CellKind::Spacer || (end < cols_ && row[end].kind == CellKind::Spacer)) {
      break_wide_edges(cursor_.row, col, end);
    }
    if (!g.marks.empty()) {
      for (uint16_t c = col; c < end; ++c) drop_marks(g, row[c]);
    }
    // The pen's cell copied whole (one 16-byte store), then its character.
    const Cell pen{U' ', pen_packed_, CellKind::Normal};
    for (uint16_t j = 0; j < k; ++j) {
      std::memcpy(static_cast<void*>(row + col + j), &pen, sizeof(Cell));
      row[col + j].ch = static_cast<uint8_t>(run[i + j]);
    }
    i += k;
    if (end < cols_) {
      cursor_.col = end;
    } else {
      cursor_.col = cols_ - 1;
      pending_wrap_ = true;
    }
  }
  if (!run.empty()) last_printed_ = static_cast<char32_t>(run.back());
}

void Screen::attach_combining(char32_t c) {
  uint16_t target;
  if (pending_wrap_) {
    target = cursor_.col;
  } else if (cursor_.col == 0) {
    return;
  } else {
    target = cursor_.col - 1;
  }
  target = std::min<uint16_t>(target, cols_ - 1);
  Grid& g = active();
  Cell* row = line(g, cursor_.row);
  if (row[target].kind == CellKind::Spacer && target > 0) --target;
  Cell& cell = row[target];
  cell.marked = true;
  auto& marks = g.marks[index_of(g, cell)];
  if (marks.size() < kMaxCombining) marks.push_back(c);
}

void Screen::line_feed() {
  if (cursor_.row == region_bottom_) {
    scroll_up(1);
  } else if (cursor_.row + 1 < rows_) {
    ++cursor_.row;
  }
}

void Screen::reverse_index() {
  if (cursor_.row == region_top_) {
    scroll_down(1);
  } else if (cursor_.row > 0) {
    --cursor_.row;
  }
}

void Screen::scroll_up(uint32_t n) { scroll_rows(region_top_, region_bottom_, n, true); }
void Screen::scroll_down(uint32_t n) { scroll_rows(region_top_, region_bottom_, n, false); }

void Screen::scroll_rows(uint16_t top, uint16_t bottom, uint32_t n, bool up) {
  const Cell erase = erase_cell();
  const uint32_t height = bottom - top + 1u;
  // Past the height of the range every row has been replaced: more
  // repetitions change nothing.
  const auto m = static_cast<uint16_t>(std::min(n, height));
  if (m == 0) return;
  Grid& g = active();
  auto first = g.order.begin() + top;
  auto last = g.order.begin() + bottom + 1;
  // Row indices move; the rows that leave are reused for the rows that enter.
  if (up) {
    std::rotate(first, first + m, last);
    for (uint16_t r = bottom + 1 - m; r <= bottom; ++r) fill_cells(g, line(g, r), 0, cols_, erase);
  } else {
    std::rotate(first, last - m, last);
    for (uint16_t r = top; r < top + m; ++r) fill_cells(g, line(g, r), 0, cols_, erase);
  }
}

void Screen::break_wide_at(uint16_t row, uint16_t col) {
  Grid& g = active();
  Cell* r = line(g, row);
  auto plain = [&g](Cell& c) {
    c.ch = U' ';
    drop_marks(g, c);
    c.kind = CellKind::Normal;
  };
  if (r[col].kind == CellKind::Wide) {
    plain(r[col]);
    if (col + 1 < cols_ && r[col + 1].kind == CellKind::Spacer) plain(r[col + 1]);
  } else if (r[col].kind == CellKind::Spacer) {
    plain(r[col]);
    if (col > 0 && r[col - 1].kind == CellKind::Wide) plain(r[col - 1]);
  }
}

void Screen::break_wide_edges(uint16_t row, uint16_t a, uint16_t b) {
  if (a >= b || row >= rows_) return;
  const Cell* r = line(row);
  if (r[a].kind == CellKind::Spacer) break_wide_at(row, a);
  if (b < cols_ && r[b].kind == CellKind::Spacer) break_wide_at(row, b);
}

void Screen::clamp_cursor() {
  cursor_.row = std::min<uint16_t>(cursor_.row, rows_ - 1);
  cursor_.col = std::min<uint16_t>(cursor_.col, cols_ - 1);
}

void Screen::move_to(uint32_t row, uint32_t col) {
  pending_wrap_ = false;
  cursor_.row = static_cast<uint16_t>(std::min<uint32_t>(row, rows_ - 1u));
  cursor_.col = static_cast<uint16_t>(std::min<uint32_t>(col, cols_ - 1u));
}

void Screen::switch_alternate(bool enable, bool save) {
  if (enable) {
    if (alternate_active_) {
      if (save) blank(alternate_);
      return;
    }
    if (save) saved_cursor_ = cursor_;
    blank(alternate_);
    alternate_active_ = true;
    cursor_ = {};
    pending_wrap_ = false;
    return;
  }
  if (!alternate_active_) return;
  alternate_active_ = false;
  if (save && saved_cursor_) {
    cursor_ = *saved_cursor_;
    saved_cursor_.reset();
  }
  pending_wrap_ = false;
  clamp_cursor();
}

void Screen::full_reset() {
  // Everything but the size, the capture and the parser (which is in the
  // middle of this very sequence) goes back to its initial value.
  blank(primary_);
  blank(alternate_);
  cursor_ = {};
  saved_cursor_.reset();
  region_top_ = 0;
  region_bottom_ = rows_ - 1;
  alternate_active_ = false;
  cursor_visible_ = true;
  pending_wrap_ = false;
  pen_ = {};
  pen_packed_ = {};
  title_.reset();
  g0_ = g1_ = Charset::Ascii;
  shifted_out_ = false;
  last_printed_ = 0;
}

void Screen::resize(uint16_t rows, uint16_t cols) {
  rows = std::max<uint16_t>(rows, 1);
  cols = std::max<uint16_t>(cols, 1);
  auto resize_grid = [&](Grid& g) {
    Grid out = make_grid(rows, cols);
    const uint16_t keep_rows = std::min(rows, rows_);
    const uint16_t keep_cols = std::min(cols, cols_);
    for (uint16_t r = 0; r < keep_rows; ++r) {
      const Cell* from = line(g, r);
      Cell* to = out.cells.data() + size_t{r} * cols;
      std::copy(from, from + keep_cols, to);
      for (uint16_t c = 0; c < keep_cols; ++c) {
        if (from[c].marked) out.marks.emplace(index_of(out, to[c]), std::move(g.marks.at(index_of(g, from[c]))));
      }
      Cell& last = to[cols - 1];
      if (last.kind == CellKind::Wide) {  // its spacer was cut off
        last.ch = U' ';
        drop_marks(out, last);
        last.kind = CellKind::Normal;
      }
    }
    g = std::move(out);
  };
  resize_grid(primary_);
  resize_grid(alternate_);
  rows_ = rows;
  cols_ = cols;
  region_top_ = 0;
  region_bottom_ = rows_ - 1;
  pending_wrap_ = false;
  clamp_cursor();
}

// ---------------------------------------------------------------------------
// Editing operations

void Screen::erase_in_display(uint16_t mode) {
  const Cell erase = erase_cell();
  const uint16_t row = cursor_.row;
  Grid& g = active();
  if (mode == 0) {
    break_wide_edges(row, cursor_.col, cols_);
    fill_cells(g, line(g, row), cursor_.col, cols_, erase);
    for (uint16_t r = row + 1; r < rows_; ++r) fill_cells(g, line(g, r), 0, cols_, erase);
  } else if (mode == 1) {
    const auto e = static_cast<uint16_t>(std::min<uint16_t>(cursor_.col, cols_ - 1) + 1);
    break_wide_edges(row, 0, e);
    for (uint16_t r = 0; r < row; ++r) fill_cells(g, line(g, r), 0, cols_, erase);
    fill_cells(g, line(g, row), 0, e, erase);
  } else {
    for (uint16_t r = 0; r < rows_; ++r) fill_cells(g, line(g, r), 0, cols_, erase);
  }
}

void Screen::erase_in_line(uint16_t mode) {
  const Cell erase = erase_cell();
  uint16_t a = 0, b = cols_;
  if (mode == 0) {
    a = cursor_.col;
  } else if (mode == 1) {
    b = static_cast<uint16_t>(std::min<uint16_t>(cursor_.col, cols_ - 1) + 1);
  }
  break_wide_edges(cursor_.row, a, b);
  fill_cells(active(), line(cursor_.row), a, b, erase);
}

void Screen::erase_chars(uint16_t n) {
  const Cell erase = erase_cell();
  const auto b = static_cast<uint16_t>(std::min<uint32_t>(cursor_.col + uint32_t{n}, cols_));
  break_wide_edges(cursor_.row, cursor_.col, b);
  fill_cells(active(), line(cursor_.row), cursor_.col, b, erase);
}

void Screen::insert_chars(uint16_t n) {
  const Cell erase = erase_cell();
  const uint16_t col = cursor_.col;
  const auto m = static_cast<uint16_t>(std::min<uint32_t>(n, cols_ - col));
  if (m == 0) return;
  Grid& g = active();
  Cell* r = line(g, cursor_.row);
  if (r[col].kind == CellKind::Spacer) break_wide_at(cursor_.row, col);
  if (r[cols_ - m].kind == CellKind::Spacer) break_wide_at(cursor_.row, cols_ - m);
  // The last m cells leave the row and come back, erased, at the cursor.
  rotate_cells(g, r, col, cols_ - m, cols_);
  fill_cells(g, r, col, col + m, erase);
}

void Screen::delete_chars(uint16_t n) {
  const Cell erase = erase_cell();
  const uint16_t col = cursor_.col;
  const auto m = static_cast<uint16_t>(std::min<uint32_t>(n, cols_ - col));
  if (m == 0) return;
  break_wide_edges(cursor_.row, col, col + m);
  Grid& g = active();
  Cell* r = line(g, cursor_.row);
  rotate_cells(g, r, col, col + m, cols_);
  fill_cells(g, r, cols_ - m, cols_, erase);
}

void Screen::insert_lines(uint16_t n) {
  if (cursor_.row < region_top_ || cursor_.row > region_bottom_) return;
  scroll_rows(cursor_.row, region_bottom_, n, false);
}

void Screen::delete_lines(uint16_t n) {
  if (cursor_.row < region_top_ || cursor_.row > region_bottom_) return;
  scroll_rows(cursor_.row, region_bottom_, n, true);
}

void Screen::set_region(uint16_t top, uint16_t bottom) {
  if (top >= bottom || bottom > rows_) return;
  region_top_ = top - 1;
  region_bottom_ = bottom - 1;
  cursor_ = {region_top_, 0};
  pending_wrap_ = false;
}

void Screen::set_private_mode(uint16_t mode, bool set) {
  switch (mode) {
    case 25: cursor_visible_ = set; break;
    case 47:
    case 1047: switch_alternate(set, false); break;
    case 1049: switch_alternate(set, true); break;
    default: break;
  }
}

void Screen::apply_sgr(const vtparse::Params& params) {
  if (params.empty()) {
    pen_ = {};
    pen_packed_ = {};
    return;
  }
  // The colour after a 38 or 48 at position i; moves i past what it used.
  auto extended = [&](size_t& i) -> std::optional<CellColor> {
    const auto low8 = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    const auto sub = params[i];
    if (sub.size() >= 2) {
      if (sub[1] == 5) {
        if (sub.size() < 3) return std::nullopt;
        return CellColor::indexed(low8(sub[2]));
      }
      if (sub[1] == 2 && sub.size() >= 5) {
        const size_t k = sub.size();
        return CellColor::rgb(low8(sub[k - 3]), low8(sub[k - 2]), low8(sub[k - 1]));
      }
      return std::nullopt;
    }
    if (i + 1 >= params.size()) return std::nullopt;
    const uint16_t kind = params.first(i + 1);
    if (kind == 5) {
      const bool have = i + 2 < params.size();
      const uint16_t v = params.first(i + 2);
      i += 2;
      if (!have) return std::nullopt;
      return CellColor::indexed(low8(v));
    }
    if (kind == 2) {
      const bool have = i + 4 < params.size();
      const CellColor c = CellColor::rgb(low8(params.first(i + 2)), low8(params.first(i + 3)), low8(params.first(i + 4)));
      i += 4;
      if (!have) return std::nullopt;
      return c;
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < params.size(); ++i) {
    const uint16_t code = params.first(i);
    CellStyle& p = pen_;
    switch (code) {
      case 0: p = {}; break;
      case 1: p.bold = true; break;
      case 2: p.dim = true; break;
      case 3: p.italic = true; break;
      case 4: p.underline = true; break;
      case 5: p.blink = true; break;
      case 7: p.inverse = true; break;
      case 8: p.hidden = true; break;
      case 9: p.strikethrough = true; break;
      case 22: p.bold = p.dim = false; break;
      case 23: p.italic = false; break;
      case 24: p.underline = false; break;
      case 25: p.blink = false; break;
      case 27: p.inverse = false; break;
      case 28: p.hidden = false; break;
      case 29: p.strikethrough = false; break;
      case 38:
        if (auto c = extended(i)) p.fg = *c;
        break;
      case 39: p.fg = CellColor{}; break;
      case 48:
        if (auto c = extended(i)) p.bg = *c;
        break;
      case 49: p.bg = CellColor{}; break;
      default:
        if (code >= 30 && code <= 37) p.fg = CellColor::indexed(static_cast<uint8_t>(code - 30));
        if (code >= 40 && code <= 47) p.bg = CellColor::indexed(static_cast<uint8_t>(code - 40));
        if (code >= 90 && code <= 97) p.fg = CellColor::indexed(static_cast<uint8_t>(code - 82));
        if (code >= 100 && code <= 107) p.bg = CellColor::indexed(static_cast<uint8_t>(code - 92));
        break;
    }
  }
  pen_packed_ = PackedStyle::of(pen_);
}

// ---------------------------------------------------------------------------
// Interpretation of the parser's reports

struct Screen::Interp {
  Screen& s;

  void passthrough_byte(uint8_t b) {
    if (s.capture_) s.capture_->push_back(static_cast<char>(b));
  }

  void passthrough(const vtparse::Csi& c) {
    if (!s.capture_) return;
    std::string& out = *s.capture_;
    out += "\x1b[";
    for (uint8_t b : c.intermediates) {
      if (b >= 0x3C && b <= 0x3F) out.push_back(static_cast<char>(b));
    }
    for (size_t i = 0; i < c.params.size(); ++i) {
      if (i > 0) out += ';';
      const auto sub = c.params[i];
      for (size_t j = 0; j < sub.size(); ++j) {
        if (j > 0) out += ':';
        append_number(out, sub[j]);
      }
    }
    for (uint8_t b : c.intermediates) {
      if (b >= 0x20 && b <= 0x2F) out.push_back(static_cast<char>(b));
    }
    out.push_back(static_cast<char>(c.final_byte));
  }

  void passthrough(const vtparse::Esc& e) {
    if (!s.capture_) return;
    std::string& out = *s.capture_;
    out += '\x1b';
    out.append(e.intermediates.begin(), e.intermediates.end());
    out.push_back(static_cast<char>(e.final_byte));
  }

  void passthrough(const vtparse::Osc& o) {
    if (!s.capture_) return;
    std::string& out = *s.capture_;
    out += "\x1b]";
    out += o.raw;
    out += o.terminator == vtparse::Terminator::Bel ? "\x07" : "\x1b\\";
  }

  bool graphics() const { return (s.shifted_out_ ? s.g1_ : s.g0_) == Charset::DecGraphics; }

  void print(char32_t c) { s.put_char(graphics() ? dec_graphic(c) : c); }

  void print_ascii(std::string_view run) {
    if (graphics()) {
      for (char c : run) print(static_cast<char32_t>(c));
    } else {
      s.put_ascii(run);
    }
  }

  void execute(uint8_t b) {
    switch (b) {
      case 0x08: s.move_to(s.cursor_.row, s.cursor_.col > 0 ? s.cursor_.col - 1 : 0); return;
      case 0x09: s.move_to(s.cursor_.row, (s.cursor_.col / kTabWidth + 1u) * kTabWidth); return;
      case 0x0A:
      case 0x0B:
      case 0x0C:
        s.pending_wrap_ = false;
        s.line_feed();
        return;
      case 0x0D: s.move_to(s.cursor_.row, 0); return;
      case 0x0E: s.shifted_out_ = true; break;   // SO: G1 into use
      case 0x0F: s.shifted_out_ = false; break;  // SI: G0 back
      default: break;
    }
    passthrough_byte(b);
  }

  void csi_dispatch(const vtparse::Csi& c) {
    const vtparse::Params& p = c.params;
    // Parameter i (0-based), taking `def` when absent or 0.
    auto arg = [&](size_t i, uint16_t def) -> uint16_t {
      const uint16_t v = p.first(i);
      return v == 0 ? def : v;
    };
    const bool is_private = !c.intermediates.empty() && c.intermediates[0] == '?';
    const uint32_t row = s.cursor_.row;
    const uint32_t col = s.cursor_.col;
    switch (c.final_byte) {
      case '@': s.insert_chars(arg(0, 1)); return;
      case 'A': s.move_to(row - std::min<uint32_t>(arg(0, 1), row), col); return;
      case 'B':
      case 'e': s.move_to(row + arg(0, 1), col); return;
      case 'C':
      case 'a': s.move_to(row, col + arg(0, 1)); return;
      case 'D': s.move_to(row, col - std::min<uint32_t>(arg(0, 1), col)); return;
      case 'E': s.move_to(row + arg(0, 1), 0); return;
      case 'F': s.move_to(row - std::min<uint32_t>(arg(0, 1), row), 0); return;
      case 'G':
      case '`': s.move_to(row, arg(0, 1) - 1u); return;
      case 'H':
      case 'f': s.move_to(arg(0, 1) - 1u, arg(1, 1) - 1u); return;
      case 'I':  // CHT: forward n tab stops
        s.move_to(row, (col / kTabWidth + arg(0, 1)) * kTabWidth);
        return;
      case 'Z': {  // CBT: back n tab stops
        const uint32_t stops_back = (col + kTabWidth - 1) / kTabWidth;  // stops left of the cursor
        s.move_to(row, (stops_back - std::min<uint32_t>(arg(0, 1), stops_back)) * kTabWidth);
        return;
      }
      case 'J': s.erase_in_display(p.first(0)); return;
      case 'K': s.erase_in_line(p.first(0)); return;
      case 'L': s.insert_lines(arg(0, 1)); return;
      case 'M': s.delete_lines(arg(0, 1)); return;
      case 'P': s.delete_chars(arg(0, 1)); return;
      case 'S': s.scroll_up(arg(0, 1)); return;
      case 'T': s.scroll_down(arg(0, 1)); return;
      case 'X': s.erase_chars(arg(0, 1)); return;
      case 'b':  // REP: the last graphic character again, n times
        if (s.last_printed_ != 0) {
          const char32_t ch = s.last_printed_;
          for (uint16_t k = arg(0, 1); k > 0; --k) s.put_char(ch);
        }
        return;
      case 'd': s.move_to(arg(0, 1) - 1u, col); return;
      case 'h':
      case 'l': {
        const uint16_t mode = p.first(0);
        if (is_private && (mode == 25 || mode == 47 || mode == 1047 || mode == 1049)) {
          s.set_private_mode(mode, c.final_byte == 'h');
        } else {
          passthrough(c);
        }
        return;
      }
      case 'm': s.apply_sgr(p); return;
      case 'n': return;  // status reports are answered before the model sees them
      case 'r':
        if (is_private) {
          passthrough(c);
        } else {
          s.set_region(arg(0, 1), arg(1, s.rows_));
        }
        return;
      default: passthrough(c); return;
    }
  }

  void esc_dispatch(const vtparse::Esc& e) {
    if (!e.intermediates.empty()) {
      // Character-set designation into G0 or G1: line drawing is kept in the
      // grid; the sequence itself still reaches a viewer through the capture.
      if (e.intermediates.size() == 1 && (e.intermediates[0] == '(' || e.intermediates[0] == ')')) {
        const Charset set = e.final_byte == '0' ? Charset::DecGraphics : Charset::Ascii;
        (e.intermediates[0] == '(' ? s.g0_ : s.g1_) = set;
      }
      passthrough(e);
      return;
    }
    switch (e.final_byte) {
      case '7': s.saved_cursor_ = s.cursor_; return;
      case '8':
        if (s.saved_cursor_) s.move_to(s.saved_cursor_->row, s.saved_cursor_->col);
        return;
      case 'D':
        s.pending_wrap_ = false;
        s.line_feed();
        return;
      case 'E':
        s.move_to(s.cursor_.row, 0);
        s.line_feed();
        return;
      case 'M':
        s.pending_wrap_ = false;
        s.reverse_index();
        return;
      case '\\': return;  // string terminator
      case 'c': s.full_reset(); return;
      default: passthrough(e); return;
    }
  }

  void osc_dispatch(const vtparse::Osc& o) {
    const std::string_view first = o.size() > 0 ? o.param(0) : std::string_view{};
    if (o.size() > 0 && (first == "0" || first == "2")) {
      const size_t semi = o.raw.find(';');
      s.title_ = lossy_utf8(semi == std::string_view::npos ? std::string_view{} : o.raw.substr(semi + 1));
    } else if (o.size() > 0 && first == "8") {
      // hyperlinks are dropped
    } else {
      passthrough(o);
    }
  }

  // Device-control strings are neither applied nor captured.
  void hook(const vtparse::Csi&) {}
  void put(uint8_t) {}
  void unhook() {}
};

void Screen::feed(std::string_view bytes) {
  Interp interp{*this};
  parser_.advance(bytes, interp);
}

std::string Screen::feed_collect(std::string_view bytes) {
  capture_.emplace();
  feed(bytes);
  std::string out = std::move(*capture_);
  capture_.reset();
  return out;
}

std::pair<uint16_t, uint16_t> Screen::cursor_position() const {
  return {static_cast<uint16_t>(cursor_.row + 1), static_cast<uint16_t>(cursor_.col + 1)};
}

// ---------------------------------------------------------------------------
// Repaint

std::string Screen::repaint() const {
  std::string out = alternate_active_ ? "\x1b[?1049h" : "\x1b[?1049l";
  if (title_) {
    out += "\x1b]2;";
    out += *title_;
    out += '\x07';
  }
  out += "\x1b[0m\x1b[2J\x1b[H";
  PackedStyle running;
  const Grid& g = active();
  for (uint16_t r = 0; r < rows_; ++r) {
    const Cell* row = line(g, r);
    int last = cols_ - 1;
    while (last >= 0 && row[last] == Cell{}) --last;
    if (last < 0) continue;
    out += "\x1b[";
    append_number(out, r + 1u);
    out += ";1H";
    for (int c = 0; c <= last; ++c) {
      const Cell& cell = row[c];
      if (cell.kind == CellKind::Spacer) continue;
      if (cell.style != running) {
        out += sgr_text(cell.style.style());
        running = cell.style;
      }
      append_utf8(out, cell.ch);
      if (cell.marked) {
        for (char32_t m : g.marks.at(index_of(g, cell))) append_utf8(out, m);
      }
    }
  }
  out += sgr_text(pen_);
  if (region_top_ != 0 || region_bottom_ != rows_ - 1) {
    out += "\x1b[";
    append_number(out, region_top_ + 1u);
    out += ';';
    append_number(out, region_bottom_ + 1u);
    out += 'r';
  } else {
    out += "\x1b[r";
  }
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  out += "\x1b[";
  append_number(out, cursor_.row + 1u);
  out += ';';
  append_number(out, cursor_.col + 1u);
  out += 'H';
  // Line drawing selected at this moment: later output relies on it.
  if (g0_ == Charset::DecGraphics) out += "\x1b(0";
  if (g1_ == Charset::DecGraphics) out += "\x1b)0";
  if (shifted_out_) out += '\x0e';
  return out;
}

}  // namespace kiv::screen

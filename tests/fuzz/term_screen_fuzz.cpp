// libFuzzer target: the escape-sequence parser and the screen model fed any
// bytes at all (tests/fuzz/run_term_fuzz.sh builds and runs it).
//
// Input: byte 0 picks the rows, byte 1 the columns (0 allowed: raised to 1),
// byte 2 the chunk size; the rest is the output of a program. Besides
// surviving it under AddressSanitizer and UBSan, the screen must
// - come out the same whether the bytes arrive whole or in chunks, through
//   feed or feed_collect;
// - keep its invariants (cursor and region inside the grid, pending wrap only
//   on the last column, every wide cell followed by its spacer and no other
//   spacer);
// - repaint into bytes that draw the same screen on a fresh one;
// - still hold all that after a resize.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "term/screen.hpp"

namespace {

using kiv::screen::CellKind;
using kiv::screen::Screen;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_invariants(const Screen& s) {
  const auto cur = s.cursor();
  check(cur.row < s.rows() && cur.col < s.cols());
  check(!s.pending_wrap() || cur.col == s.cols() - 1);
  const auto [top, bottom] = s.region();
  check(top <= bottom && bottom < s.rows());
  for (uint16_t r = 0; r < s.rows(); ++r) {
    for (uint16_t c = 0; c < s.cols(); ++c) {
      const bool wide = s.cell(r, c).kind == CellKind::Wide;
      const bool spacer_next = c + 1 < s.cols() && s.cell(r, c + 1).kind == CellKind::Spacer;
      check(wide == spacer_next);
    }
    check(s.cell(r, 0).kind != CellKind::Spacer);
  }
}

void check_repaint(const Screen& s) {
  const std::string bytes = s.repaint();
  Screen viewer(s.rows(), s.cols());
  viewer.feed(bytes);
  check(viewer.repaint() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t rows = data[0] % 40;
  const uint16_t cols = data[1] % 100;
  const size_t chunk = data[2] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  Screen whole(rows, cols);
  whole.feed(stream);

  Screen chunked(rows, cols);
  size_t n = 0;
  for (size_t i = 0; i < stream.size(); i += chunk, ++n) {
    const auto part = stream.substr(i, chunk);
    if (n % 2 == 1) {
      (void)chunked.feed_collect(part);
    } else {
      chunked.feed(part);
    }
  }
  check(chunked.repaint() == whole.repaint());
  check_invariants(whole);
  check_repaint(whole);

  whole.resize(static_cast<uint16_t>((rows * 7 + data[2]) % 40), static_cast<uint16_t>((cols * 3 + data[2]) % 100));
  check_invariants(whole);
  check_repaint(whole);
  whole.feed(stream.substr(0, 256));
  check_invariants(whole);
  return 0;
}

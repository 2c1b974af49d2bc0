// Escape-sequence parser for terminal output.
//
// A state machine of the DEC VT500 kind (ground, escape, escape intermediate,
// CSI entry/param/intermediate/ignore, DCS entry/param/intermediate/
// passthrough/ignore, OSC string, SOS/PM/APC string), written as one table of
// states in vtparse.cpp: each state has an entry action, an exit action and
// byte-range transitions, plus the transitions that apply in every state
// (CAN, SUB, ESC). The table is expanded at compile time into a dense
// [state][byte] lookup.
//
// Bytes are read as UTF-8: in the ground state the bytes 0x80..0xFF form
// characters (a malformed sequence gives one U+FFFD per maximal invalid part),
// so 8-bit C1 controls are not recognised. A character split across calls is
// completed by the next call, and so is every sequence and string: the state
// lives in the parser.
//
// The parser reports to a performer (the concept below) through small value
// types that borrow the parser's buffers for the duration of the call. Nothing
// is allocated per byte: parameters and intermediates live in fixed arrays
// (the excess of an overlong sequence is dropped and the sequence flagged),
// and an OSC string grows one buffer up to kMaxOscBytes, whose capacity is
// kept for the next string.
//
// One parser, one thread; it holds no locks.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace kiv::vtparse {

// Sub-parameters kept per CSI or DCS sequence, over all its parameters.
inline constexpr size_t kMaxParams = 32;
// Intermediate bytes (private markers included) kept per sequence.
inline constexpr size_t kMaxIntermediates = 2;
// Parameters of an OSC string told apart; later ';' stay inside the last one.
inline constexpr size_t kMaxOscParams = 16;
// Bytes of one OSC string kept; the rest of a longer string is dropped.
inline constexpr size_t kMaxOscBytes = 64 * 1024;
// A parameter value larger than this saturates.
inline constexpr uint16_t kMaxParamValue = UINT16_MAX;

enum class State : uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  CsiEntry,
  CsiParam,
  CsiIntermediate,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
  Stay,  // in a transition: keep the current state, run no entry/exit action
};
inline constexpr size_t kStateCount = static_cast<size_t>(State::Stay);

// The parameters of a CSI or DCS sequence: each parameter is a list of
// sub-parameters (separated by ':'), parameters are separated by ';'. An
// empty (sub-)parameter reads as 0. A sequence without any parameter byte has
// no parameters at all.
class Params {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The sub-parameters of parameter i (i < size()); never empty.
  std::span<const uint16_t> operator[](size_t i) const {
    return {values_.data() + starts_[i], static_cast<size_t>(starts_[i + 1] - starts_[i])};
  }
  // The first sub-parameter of parameter i, or 0 when there is no such parameter.
  uint16_t first(size_t i) const { return i < count_ ? values_[starts_[i]] : 0; }

 private:
  friend class Parser;
  void clear() {
    count_ = 0;
    filled_ = 0;
  }
  // Adds a sub-parameter to the open parameter; false when full.
  bool push_sub(uint16_t v) {
    if (filled_ == kMaxParams) return false;
    values_[filled_++] = v;
    return true;
  }
  void close_param() {
    if (filled_ == starts_[count_]) return;  // nothing stored for it: dropped
    starts_[++count_] = filled_;
  }

  std::array<uint16_t, kMaxParams> values_{};
  std::array<uint8_t, kMaxParams + 1> starts_{};  // parameter i is values_[starts_[i], starts_[i+1])
  uint8_t count_ = 0;
  uint8_t filled_ = 0;
};

// A complete CSI sequence, or the introducer of a DCS string (hook).
struct Csi {
  const Params& params;
  std::span<const uint8_t> intermediates;  // in arrival order, private markers included
  uint8_t final_byte;
  bool overflow;  // parameters or intermediates beyond the limits were dropped
};

// A complete ESC sequence.
struct Esc {
  std::span<const uint8_t> intermediates;
  uint8_t final_byte;
  bool overflow;
};

// How an OSC string ended: BEL, or ESC (normally the string terminator
// ESC \, whose backslash then arrives as an ESC dispatch).
enum class Terminator : uint8_t { Bel, St };

// A complete OSC string: its bytes between "ESC ]" and the terminator, split
// at ';' into parameters. Cancelled strings (CAN, SUB) are not reported.
class Osc {
 public:
  // The whole string, separators included (at most kMaxOscBytes).
  std::string_view raw;
  Terminator terminator;
  bool truncated;  // bytes past kMaxOscBytes were dropped

  size_t size() const { return count_; }
  std::string_view param(size_t i) const { return raw.substr(starts_[i], starts_[i + 1] - starts_[i] - 1); }

 private:
  friend class Parser;
  Osc(std::string_view r, Terminator t, bool trunc, const std::array<uint32_t, kMaxOscParams + 1>& starts,
      size_t count)
      : raw(r), terminator(t), truncated(trunc), starts_(starts), count_(count) {}
  // parameter i is raw[starts_[i], starts_[i+1] - 1): each start is one past a ';'
  const std::array<uint32_t, kMaxOscParams + 1>& starts_;
  size_t count_;
};

// What the parser reports to. DCS strings arrive as hook, one put per byte,
// unhook (also when the string is cancelled).
template <class P>
concept Performer = requires(P& p, char32_t c, uint8_t b, const Csi& csi, const Esc& esc, const Osc& osc) {
  p.print(c);
  p.execute(b);
  p.csi_dispatch(csi);
  p.esc_dispatch(esc);
  p.osc_dispatch(osc);
  p.hook(csi);
  p.put(b);
  p.unhook();
};

// A performer that also takes printable ASCII (0x20..0x7E) in runs: the
// parser then hands each run of the ground state whole, and print_ascii(run)
// must do what print of each byte in turn would. A run ends at a chunk's end,
// so the same bytes may arrive in runs cut at other places.
template <class P>
concept RunPerformer = Performer<P> && requires(P& p, std::string_view run) { p.print_ascii(run); };

namespace detail {

enum class Action : uint8_t {
  None,
  Print,
  Execute,
  Collect,
  Param,
  EscDispatch,
  CsiDispatch,
  Hook,
  Put,
  Unhook,
  OscStart,
  OscPut,
  OscEnd,
  Clear,
};

// What a byte does in a state: an action, and the next state (Stay: no
// change, no entry or exit action).
struct Transition {
  Action action = Action::None;
  State next = State::Stay;
};
// The machine, expanded from the table of states in vtparse.cpp.
extern const std::array<std::array<Transition, 256>, kStateCount> kTable;
// Entry and exit action of each state.
struct EntryExit {
  Action entry;
  Action exit;
};
extern const std::array<EntryExit, kStateCount> kEntryExit;

}  // namespace detail

class Parser {
 public:
  Parser() = default;

  // Runs `bytes` through the machine, reporting to `p` in order.
  template <Performer P>
  void advance(std::string_view bytes, P& p);

  State state() const { return state_; }

 private:
  using Action = detail::Action;

  template <Performer P>
  void perform(Action a, uint8_t byte, P& p);
  template <Performer P>
  void utf8_byte(uint8_t byte, P& p);
  void param_byte(uint8_t byte);
  void finish_params();
  void collect(uint8_t byte);
  void clear();
  void osc_start();
  void osc_put(uint8_t byte);

  Csi csi(uint8_t final_byte) const {
    return {params_, {intermediates_.data(), n_intermediates_}, final_byte, overflow_};
  }

  State state_ = State::Ground;

  // The sequence being read (cleared on entry to escape, CSI entry, DCS entry).
  Params params_;
  uint16_t param_value_ = 0;  // the sub-parameter being read
  bool param_open_ = false;   // a parameter byte was seen and not yet stored
  std::array<uint8_t, kMaxIntermediates> intermediates_{};
  uint8_t n_intermediates_ = 0;
  bool overflow_ = false;

  // The UTF-8 character being read in the ground state.
  char32_t utf8_value_ = 0;
  uint8_t utf8_need_ = 0;  // continuation bytes still expected
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // range of the next continuation byte

  // The OSC string being read.
  std::string osc_;
  std::array<uint32_t, kMaxOscParams + 1> osc_starts_{};
  size_t osc_count_ = 0;
  bool osc_truncated_ = false;
};

// The bookkeeping of a sequence, run for most of its bytes: kept here so
// that it inlines into the loop of advance.
inline void Parser::param_byte(uint8_t b) {
  param_open_ = true;
  if (b >= '0' && b <= '9') {
    const uint32_t v = param_value_ * 10u + (b - '0');
    param_value_ = static_cast<uint16_t>(std::min<uint32_t>(v, kMaxParamValue));
    return;
  }
  // ':' ends a sub-parameter, ';' a whole parameter; either way one more
  // (possibly empty) value follows.
  if (!params_.push_sub(param_value_)) overflow_ = true;
  if (b == ';') params_.close_param();
  param_value_ = 0;
}

inline void Parser::finish_params() {
  if (!param_open_) return;
  if (!params_.push_sub(param_value_)) overflow_ = true;
  params_.close_param();
  param_open_ = false;
  param_value_ = 0;
}

inline void Parser::collect(uint8_t b) {
  if (n_intermediates_ == kMaxIntermediates) {
    overflow_ = true;
    return;
  }
  intermediates_[n_intermediates_++] = b;
}

inline void Parser::clear() {
  params_.clear();
  param_value_ = 0;
  param_open_ = false;
  n_intermediates_ = 0;
  overflow_ = false;
}

namespace detail {

// The end of the run of printable ASCII (0x20..0x7E) that starts at `p`.
inline const uint8_t* printable_end(const uint8_t* p, const uint8_t* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte is flagged when below 0x20, equal to 0x7F
    // or from 0x80 up. A borrow may flag bytes after the first flagged one,
    // never before it, so the lowest flag is exact.
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t del = w ^ (0x7F * kOnes);
      const uint64_t flags = ((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del) | w;
      if ((flags & kHigh) != 0) return p + std::countr_zero(flags & kHigh) / 8;
      p += 8;
    }
  }
  while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
  return p;
}

}  // namespace detail

template <Performer P>
void Parser::advance(std::string_view bytes, P& p) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII text is by far the most common input: print it without
    // going through the table.
    if (state_ == State::Ground && utf8_need_ == 0) {
      if constexpr (RunPerformer<P>) {
        const size_t start = i;
        i = static_cast<size_t>(detail::printable_end(data + i, data + n) - data);
        if (i != start) p.print_ascii(bytes.substr(start, i - start));
      } else {
        while (i < n && data[i] >= 0x20 && data[i] < 0x7F) p.print(static_cast<char32_t>(data[i++]));
      }
      if (i == n) break;
    }
    const uint8_t b = data[i++];
    if (utf8_need_ != 0 && b < 0x80) {
      // A character cut short by a control or an escape.
      utf8_need_ = 0;
      p.print(U'\uFFFD');
    }
    const detail::Transition t = detail::kTable[static_cast<size_t>(state_)][b];
    // Most steps have no exit or entry action, many no action at all.
    if (t.next == State::Stay) {
      if (t.action != Action::None) perform(t.action, b, p);
      continue;
    }
    if (const Action exit = detail::kEntryExit[static_cast<size_t>(state_)].exit; exit != Action::None) {
      perform(exit, b, p);
    }
    if (t.action != Action::None) perform(t.action, b, p);
    state_ = t.next;
    if (const Action entry = detail::kEntryExit[static_cast<size_t>(state_)].entry; entry != Action::None) {
      perform(entry, b, p);
    }
    // The parameters of a CSI sequence: digits, ':' and ';' stay in the
    // state and only add to the parameters.
    if (state_ == State::CsiParam) {
      while (i < n && data[i] >= 0x30 && data[i] <= 0x3B) param_byte(data[i++]);
    }
  }
}

template <Performer P>
void Parser::perform(Action a, uint8_t byte, P& p) {
  switch (a) {
    case Action::None: return;
    case Action::Print:
      if (byte < 0x80) {
        p.print(static_cast<char32_t>(byte));
      } else {
        utf8_byte(byte, p);
      }
      return;
    case Action::Execute: p.execute(byte); return;
    case Action::Collect: collect(byte); return;
    case Action::Param: param_byte(byte); return;
    case Action::EscDispatch:
      p.esc_dispatch(Esc{{intermediates_.data(), n_intermediates_}, byte, overflow_});
      return;
    case Action::CsiDispatch:
      finish_params();
      p.csi_dispatch(csi(byte));
      return;
    case Action::Hook:
      finish_params();
      p.hook(csi(byte));
      return;
    case Action::Put: p.put(byte); return;
    case Action::Unhook: p.unhook(); return;
    case Action::OscStart: osc_start(); return;
    case Action::OscPut: osc_put(byte); return;
    case Action::OscEnd:
      if (byte == 0x18 || byte == 0x1A) return;  // cancelled
      osc_starts_[osc_count_] = static_cast<uint32_t>(osc_.size() + 1);
      p.osc_dispatch(Osc{osc_, byte == 0x07 ? Terminator::Bel : Terminator::St, osc_truncated_, osc_starts_,
                         osc_.empty() ? 0 : osc_count_});
      return;
    case Action::Clear: clear(); return;
  }
}

template <Performer P>
void Parser::utf8_byte(uint8_t b, P& p) {
  if (utf8_need_ != 0) {
    if (b >= utf8_lo_ && b <= utf8_hi_) {
      utf8_value_ = (utf8_value_ << 6) | (b & 0x3F);
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      if (--utf8_need_ == 0) p.print(utf8_value_);
      return;
    }
    utf8_need_ = 0;
    p.print(U'\uFFFD');  // the part read so far; b starts afresh below
  }
  // Lead bytes, with the ranges of the second byte that exclude overlong
  // forms, surrogates and values past U+10FFFF.
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_need_ = 1;
    utf8_value_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_need_ = 2;
    utf8_value_ = b & 0x0F;
    if (b == 0xE0) utf8_lo_ = 0xA0;
    if (b == 0xED) utf8_hi_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_need_ = 3;
    utf8_value_ = b & 0x07;
    if (b == 0xF0) utf8_lo_ = 0x90;
    if (b == 0xF4) utf8_hi_ = 0x8F;
  } else {
    p.print(U'\uFFFD');  // a stray continuation byte or a byte never used
  }
}

}  // namespace kiv::vtparse

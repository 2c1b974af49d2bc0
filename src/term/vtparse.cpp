#include "term/vtparse.hpp"

#include <algorithm>

namespace kiv::vtparse {

namespace detail {
namespace {

struct Edge {
  uint8_t lo, hi;
  Action action;
  State next;
};

struct StateDef {
  Action entry;
  Action exit;
  Action c0;  // for C0 controls other than CAN, SUB and ESC, unless an edge says otherwise
  std::span<const Edge> edges;
};

using enum Action;
using S = State;

// In every state, before the state's own edges.
constexpr Edge kAnywhere[] = {
    {0x18, 0x18, Execute, S::Ground},
    {0x1A, 0x1A, Execute, S::Ground},
    {0x1B, 0x1B, None, S::Escape},
};
constexpr Edge kGround[] = {
    {0x20, 0x7E, Print, S::Stay},
    {0x80, 0xFF, Print, S::Stay},  // UTF-8
};
constexpr Edge kEscape[] = {
    {0x20, 0x2F, Collect, S::EscapeIntermediate},
    {0x30, 0x4F, EscDispatch, S::Ground},
    {0x50, 0x50, None, S::DcsEntry},
    {0x51, 0x57, EscDispatch, S::Ground},
    {0x58, 0x58, None, S::SosPmApcString},
    {0x59, 0x5A, EscDispatch, S::Ground},
    {0x5B, 0x5B, None, S::CsiEntry},
    {0x5C, 0x5C, EscDispatch, S::Ground},
    {0x5D, 0x5D, None, S::OscString},
    {0x5E, 0x5F, None, S::SosPmApcString},
    {0x60, 0x7E, EscDispatch, S::Ground},
};
constexpr Edge kEscapeIntermediate[] = {
    {0x20, 0x2F, Collect, S::Stay},
    {0x30, 0x7E, EscDispatch, S::Ground},
};
constexpr Edge kCsiEntry[] = {
    {0x20, 0x2F, Collect, S::CsiIntermediate},
    {0x30, 0x3B, Param, S::CsiParam},  // digits, ':' and ';'
    {0x3C, 0x3F, Collect, S::CsiParam},  // private markers
    {0x40, 0x7E, CsiDispatch, S::Ground},
};
constexpr Edge kCsiParam[] = {
    {0x20, 0x2F, Collect, S::CsiIntermediate},
    {0x30, 0x3B, Param, S::Stay},
    {0x3C, 0x3F, None, S::CsiIgnore},
    {0x40, 0x7E, CsiDispatch, S::Ground},
};
constexpr Edge kCsiIntermediate[] = {
    {0x20, 0x2F, Collect, S::Stay},
    {0x30, 0x3F, None, S::CsiIgnore},
    {0x40, 0x7E, CsiDispatch, S::Ground},
};
constexpr Edge kCsiIgnore[] = {
    {0x40, 0x7E, None, S::Ground},
};
constexpr Edge kDcsEntry[] = {
    {0x20, 0x2F, Collect, S::DcsIntermediate},
    {0x30, 0x3B, Param, S::DcsParam},
    {0x3C, 0x3F, Collect, S::DcsParam},
    {0x40, 0x7E, None, S::DcsPassthrough},
};
constexpr Edge kDcsParam[] = {
    {0x20, 0x2F, Collect, S::DcsIntermediate},
    {0x30, 0x3B, Param, S::Stay},
    {0x3C, 0x3F, None, S::DcsIgnore},
    {0x40, 0x7E, None, S::DcsPassthrough},
};
constexpr Edge kDcsIntermediate[] = {
    {0x20, 0x2F, Collect, S::Stay},
    {0x30, 0x3F, None, S::DcsIgnore},
    {0x40, 0x7E, None, S::DcsPassthrough},
};
constexpr Edge kDcsPassthrough[] = {
    {0x20, 0x7E, Put, S::Stay},
    {0x80, 0xFF, Put, S::Stay},
};
constexpr Edge kOscString[] = {
    {0x07, 0x07, None, S::Ground},  // BEL ends the string, as xterm has it
    {0x20, 0xFF, OscPut, S::Stay},
};

// Indexed by State: entry, exit, C0 action, edges. Bytes without an edge are ignored.
constexpr std::array<StateDef, kStateCount> kStates = {{
    {None, None, Execute, kGround},
    {Clear, None, Execute, kEscape},
    {None, None, Execute, kEscapeIntermediate},
    {Clear, None, Execute, kCsiEntry},
    {None, None, Execute, kCsiParam},
    {None, None, Execute, kCsiIntermediate},
    {None, None, Execute, kCsiIgnore},
    {Clear, None, None, kDcsEntry},
    {None, None, None, kDcsParam},
    {None, None, None, kDcsIntermediate},
    {Hook, Unhook, Put, kDcsPassthrough},
    {None, None, None, {}},
    {OscStart, OscEnd, None, kOscString},
    {None, None, None, {}},
}};

using Table = std::array<std::array<Transition, 256>, kStateCount>;

constexpr Table build_table() {
  Table t{};
  for (size_t s = 0; s < kStateCount; ++s) {
    for (size_t b = 0; b < 256; ++b) {
      bool found = false;
      auto take = [&](std::span<const Edge> edges) {
        for (const Edge& e : edges) {
          if (!found && b >= e.lo && b <= e.hi) {
            t[s][b] = {e.action, e.next};
            found = true;
          }
        }
      };
      take(kAnywhere);
      take(kStates[s].edges);
      if (!found && b < 0x20) t[s][b] = {kStates[s].c0, S::Stay};
    }
  }
  return t;
}

constexpr std::array<EntryExit, kStateCount> entry_exit() {
  std::array<EntryExit, kStateCount> out{};
  for (size_t s = 0; s < kStateCount; ++s) out[s] = {kStates[s].entry, kStates[s].exit};
  return out;
}

}  // namespace

constinit const Table kTable = build_table();
constinit const std::array<EntryExit, kStateCount> kEntryExit = entry_exit();

}  // namespace detail

void Parser::osc_start() {
  osc_.clear();  // keeps the capacity for the next string
  osc_starts_[0] = 0;
  osc_count_ = 1;
  osc_truncated_ = false;
}

void Parser::osc_put(uint8_t b) {
  if (osc_.size() == kMaxOscBytes) {
    osc_truncated_ = true;
    return;
  }
  if (b == ';' && osc_count_ < kMaxOscParams) osc_starts_[osc_count_++] = static_cast<uint32_t>(osc_.size() + 1);
  osc_.push_back(static_cast<char>(b));
}

}  // namespace kiv::vtparse

#include "term/vtparse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kiv::vtparse {
namespace {

// Writes every report as one short line of text.
struct Log {
  std::vector<std::string> events;

  static std::string params_text(const Params& p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
      if (i > 0) out += ';';
      for (size_t j = 0; j < p[i].size(); ++j) {
        if (j > 0) out += ':';
        out += std::to_string(p[i][j]);
      }
    }
    return out;
  }
  static std::string seq_text(const Params& p, std::span<const uint8_t> inter, uint8_t final_byte, bool overflow) {
    std::string out = "[" + params_text(p) + "]";
    out.append(inter.begin(), inter.end());
    out += static_cast<char>(final_byte);
    if (overflow) out += " overflow";
    return out;
  }

  void print(char32_t c) { events.push_back("print " + std::to_string(static_cast<uint32_t>(c))); }
  void execute(uint8_t b) { events.push_back("exec " + std::to_string(b)); }
  void csi_dispatch(const Csi& c) {
    events.push_back("csi " + seq_text(c.params, c.intermediates, c.final_byte, c.overflow));
  }
  void esc_dispatch(const Esc& e) {
    std::string out = "esc ";
    out.append(e.intermediates.begin(), e.intermediates.end());
    out += static_cast<char>(e.final_byte);
    events.push_back(out);
  }
  void osc_dispatch(const Osc& o) {
    std::string out = "osc " + std::to_string(o.size());
    for (size_t i = 0; i < o.size(); ++i) out += "|" + std::string(o.param(i));
    out += o.terminator == Terminator::Bel ? " bel" : " st";
    if (o.truncated) out += " truncated";
    events.push_back(out);
  }
  void hook(const Csi& c) { events.push_back("hook " + seq_text(c.params, c.intermediates, c.final_byte, c.overflow)); }
  void put(uint8_t b) { events.push_back(std::string("put ") + static_cast<char>(b)); }
  void unhook() { events.push_back("unhook"); }
};

std::vector<std::string> parse(std::string_view bytes) {
  Parser p;
  Log log;
  p.advance(bytes, log);
  return log.events;
}

using V = std::vector<std::string>;

TEST(VtParse, TextAndControls) {
  EXPECT_EQ(parse("a\r\n\x7f"), (V{"print 97", "exec 13", "exec 10"}));
}

TEST(VtParse, Utf8Characters) {
  EXPECT_EQ(parse("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"), (V{"print 233", "print 26085", "print 128512"}));
}

TEST(VtParse, MalformedUtf8GivesOneReplacementPerInvalidPart) {
  struct Case {
    std::string_view bytes;
    V events;
  };
  const Case cases[] = {
      {"\x80", {"print 65533"}},                                          // stray continuation
      {"\xc0\x80", {"print 65533", "print 65533"}},                       // overlong: never-used lead
      {"\xe6\x97x", {"print 65533", "print 120"}},                        // cut short by ASCII
      {"\xed\xa0\x80", {"print 65533", "print 65533", "print 65533"}},    // surrogate
      {"\xf4\x90\x80\x80", {"print 65533", "print 65533", "print 65533", "print 65533"}},  // past U+10FFFF
      {"\xe6\x1b[m", {"print 65533", "csi []m"}},                         // cut short by an escape
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.events) << testing::PrintToString(std::string(c.bytes));
}

TEST(VtParse, CsiParametersSubParametersAndIntermediates) {
  struct Case {
    std::string_view bytes;
    std::string event;
  };
  const Case cases[] = {
      {"\x1b[m", "csi []m"},  // no parameter at all
      {"\x1b[;m", "csi [0;0]m"},
      {"\x1b[1;31m", "csi [1;31]m"},
      {"\x1b[38:2::1:2:3m", "csi [38:2:0:1:2:3]m"},
      {"\x1b[?1049h", "csi [1049]?h"},
      {"\x1b[>4;2m", "csi [4;2]>m"},
      {"\x1b[2 q", "csi [2] q"},
      {"\x1b[99999H", "csi [65535]H"},  // values saturate
      {"\x1b[?12$p", "csi [12]?$p"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), V{c.event}) << c.event;
}

TEST(VtParse, ManyParametersAreCutAtTheLimitAndFlagged) {
  std::string seq = "\x1b[";
  for (int i = 1; i <= 40; ++i) seq += std::to_string(i) + ";";
  seq += "m";
  std::string kept;
  for (size_t i = 1; i <= kMaxParams; ++i) kept += (i > 1 ? ";" : "") + std::to_string(i);
  EXPECT_EQ(parse(seq), V{"csi [" + kept + "]m overflow"});
  EXPECT_EQ(parse("\x1b[1$$$p"), V{"csi [1]$$p overflow"});
}

TEST(VtParse, ControlsInsideASequenceAreExecutedAndCancelAborts) {
  EXPECT_EQ(parse("\x1b[1\nA"), (V{"exec 10", "csi [1]A"}));
  EXPECT_EQ(parse("\x1b[1\x18" "A"), (V{"exec 24", "print 65"}));
  EXPECT_EQ(parse("\x1b[1\x1b[2A"), V{"csi [2]A"});  // ESC starts afresh
}

TEST(VtParse, MalformedCsiIsIgnoredUpToItsFinalByte) {
  EXPECT_EQ(parse("\x1b[1?2hx"), V{"print 120"});
  EXPECT_EQ(parse("\x1b[1 2hx"), V{"print 120"});
}

TEST(VtParse, EscSequences) {
  EXPECT_EQ(parse("\x1b(B\x1b" "7\x1b\\"), (V{"esc (B", "esc 7", "esc \\"}));
}

TEST(VtParse, OscStringsWithEitherTerminator) {
  EXPECT_EQ(parse("\x1b]0;a;b\x07"), V{"osc 3|0|a|b bel"});
  EXPECT_EQ(parse("\x1b]1;x\x1b\\"), (V{"osc 2|1|x st", "esc \\"}));
  EXPECT_EQ(parse("\x1b]\x07"), V{"osc 0 bel"});
  EXPECT_EQ(parse("\x1b]2;\xe6\x97\xa5\x07"), V{"osc 2|2|\xe6\x97\xa5 bel"});
}

TEST(VtParse, OscSplitAcrossCallsIsReportedWhole) {
  const std::string_view bytes = "\x1b]2;split title\x1b\\";
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    Parser p;
    Log log;
    p.advance(bytes.substr(0, cut), log);
    p.advance(bytes.substr(cut), log);
    EXPECT_EQ(log.events, (V{"osc 2|2|split title st", "esc \\"})) << cut;
  }
}

TEST(VtParse, OscCancelledIsNotReported) { EXPECT_EQ(parse("\x1b]2;x\x18y"), (V{"exec 24", "print 121"})); }

TEST(VtParse, OscLimits) {
  std::string many = "\x1b]";
  for (int i = 0; i < 20; ++i) many += std::to_string(i) + ";";
  many += "\x07";
  const auto ev = parse(many);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].starts_with("osc 16|0|1|")) << ev[0];
  EXPECT_TRUE(ev[0].ends_with("|15;16;17;18;19; bel")) << ev[0];

  const std::string huge = "\x1b]2;" + std::string(kMaxOscBytes * 2, 'x') + "\x07";
  Parser p;
  struct Sizes : Log {
    size_t raw = 0;
    bool truncated = false;
    void osc_dispatch(const Osc& o) {
      raw = o.raw.size();
      truncated = o.truncated;
    }
  } sizes;
  p.advance(huge, sizes);
  EXPECT_EQ(sizes.raw, kMaxOscBytes);
  EXPECT_TRUE(sizes.truncated);
}

TEST(VtParse, DcsIsHookedPutAndUnhooked) {
  EXPECT_EQ(parse("\x1bP1$qm\x1b\\"), (V{"hook [1]$q", "put m", "unhook", "esc \\"}));
  EXPECT_EQ(parse("\x1bPq#\x18x"), (V{"hook []q", "put #", "unhook", "exec 24", "print 120"}));
}

TEST(VtParse, SosPmApcStringsAreSkipped) { EXPECT_EQ(parse("\x1b_apc\x07text\x1b\\x"), (V{"esc \\", "print 120"})); }

TEST(VtParse, EverySplitOfASequenceGivesTheSameReports) {
  const std::string_view bytes = "a\xe6\x97\xa5\x1b[1;38:5:9m\x1b(0\x1b]0;t\x07\x1bPq#\x1b\\z";
  const V whole = parse(bytes);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    Parser p;
    Log log;
    p.advance(bytes.substr(0, cut), log);
    p.advance(bytes.substr(cut), log);
    EXPECT_EQ(log.events, whole) << cut;
  }
}

// A performer that takes text in runs: each run is logged as one event.
struct RunLog : Log {
  void print_ascii(std::string_view run) { events.push_back("run " + std::string(run)); }
};

TEST(VtParse, PrintableAsciiArrivesInRunsCutOnlyWhereTheTextEnds) {
  // Each byte that ends a run (a control, DEL, a byte from 0x80 up) at each
  // place of a long run, so that runs are read past any word at a time.
  for (const char stop : {'\x1f', '\x7f', '\x80', '\xff', '\x1b'}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string bytes(20, 'x');
      bytes[at] = stop;
      bytes.front() = ' ';
      bytes.back() = '~';
      Parser p;
      RunLog log;
      p.advance(bytes, log);
      // The same reports as one print per byte, the runs written out.
      V runs_as_prints;
      for (const std::string& e : log.events) {
        if (!e.starts_with("run ")) {
          runs_as_prints.push_back(e);
          continue;
        }
        EXPECT_GT(e.size(), 4u);
        for (char c : e.substr(4)) runs_as_prints.push_back("print " + std::to_string(static_cast<int>(c)));
      }
      EXPECT_EQ(runs_as_prints, parse(bytes)) << static_cast<int>(static_cast<uint8_t>(stop)) << " at " << at;
      // Text on both sides of the stop comes as one run each.
      const auto is_run = [](const std::string& e) { return e.starts_with("run "); };
      EXPECT_LE(std::count_if(log.events.begin(), log.events.end(), is_run), 2) << at;
    }
  }
}

}  // namespace
}  // namespace kiv::vtparse

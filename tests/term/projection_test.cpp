#include "term/projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::projection {
namespace {

using digest::AgentEntry;
using digest::Digest;
using digest::DigestEntry;
using digest::ToolSprintEntry;
using digest::ToolUse;
using digest::Turn;

// --- Line parsers

TEST(DigestRecordLine, Accepted) {
  struct Case {
    std::string_view line;
    DigestRecord record;
  };
  const Case cases[] = {
      {R"({"role":"agent"})", {DigestRole::Agent, "", std::nullopt, std::nullopt}},
      {R"(  {"role":"input","text":"hi","extra":[1,2]}  )", {DigestRole::Input, "hi", std::nullopt, std::nullopt}},
      {R"({"role":"tool","tool":{"name":"Read"}})", {DigestRole::Tool, "", ToolRef{"Read", ""}, std::nullopt}},
      {R"({"role":"tool","text":"ignored","tool":{"name":"Bash","arg":"ls"},"ts":"t"})",
       {DigestRole::Tool, "ignored", ToolRef{"Bash", "ls"}, "t"}},
      {R"({"role":"agent","text":"x","tool":{"name":"n"},"ts":null})", {DigestRole::Agent, "x", ToolRef{"n", ""}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = parse_digest_record(c.line);
    ASSERT_TRUE(r) << c.line << " -> " << r.error().text();
    EXPECT_EQ(*r, c.record) << c.line;
    EXPECT_EQ(try_parse_digest_record(c.line), c.record);
  }
}

TEST(DigestRecordLine, Refused) {
  struct Case {
    std::string_view line;
    std::string error;  // the whole text, or its start for reader messages
  };
  const Case cases[] = {
      {R"({"text":"x"})", "not a valid contract record: missing field `role`"},
      {R"({"role":"Agent"})", "not a valid contract record: unknown variant `Agent`, expected one of `input`, `agent`, `tool`"},
      {R"({"role":"tool","text":"x"})", "role \"tool\" without a `tool` object"},
      {R"({"role":"tool","tool":null})", "role \"tool\" without a `tool` object"},
      {R"({"role":"agent"} x)", "not a valid contract record: trailing characters"},
      {"", "not a valid contract record: EOF while parsing a value"},
      {"not json", "not a valid contract record: expected ident at line 1 column 2"},
      {R"({"role":"agent","ts":5})", "not a valid contract record: invalid type: integer `5`, expected a string"},
      {R"({"role":"tool","tool":"Read"})", "not a valid contract record: invalid type: string \"Read\""},
      {R"({"role":"agent","role":"input"})", "not a valid contract record: duplicate field `role`"},
      {R"({"role":"tool","tool":{"arg":"x"}})", "not a valid contract record: missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = parse_digest_record(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.line << " -> " << r.error().text();
    EXPECT_EQ(try_parse_digest_record(c.line), std::nullopt);
  }
  EXPECT_EQ(parse_digest_record(R"({"role":"tool"})").error().kind, ProjectionError::Kind::MissingTool);
  EXPECT_EQ(parse_digest_record("{}").error().kind, ProjectionError::Kind::Invalid);
}

TEST(ContextLine, Parsing) {
  EXPECT_EQ(parse_context_record(R"({"context_kind":"note","body":"b","ts":"t"})"),
            (ContextRecord{"note", "b", "t"}));
  // A contract-looking line with a string context_kind is a context line.
  EXPECT_EQ(parse_context_record(R"({"role":"agent","text":"x","context_kind":"k"})"), (ContextRecord{"k", "", std::nullopt}));
  // Neither a context line nor a valid digest record.
  EXPECT_EQ(parse_context_record(R"({"context_kind":5})"), std::nullopt);
  EXPECT_FALSE(parse_digest_record(R"({"context_kind":5})"));
  for (std::string_view other : {R"({"role":"agent"})", "[1]", "\"context_kind\"", "nope", "",
                                 R"({"context_kind":"a","context_kind":"b"})", R"({"context_kind":null})"}) {
    EXPECT_EQ(parse_context_record(other), std::nullopt) << other;
  }
}

// --- Projection

DigestRecord input(std::string text) { return {DigestRole::Input, std::move(text), std::nullopt, std::nullopt}; }
DigestRecord agent(std::string text, std::optional<std::string> ts = std::nullopt) {
  return {DigestRole::Agent, std::move(text), std::nullopt, std::move(ts)};
}
DigestRecord tool(std::string name, std::string arg = "", std::optional<std::string> ts = std::nullopt) {
  return {DigestRole::Tool, "", ToolRef{std::move(name), std::move(arg)}, std::move(ts)};
}

// Rows with seq 1, 2, 3 ... for records.
struct Rows {
  std::vector<TranscriptRow> rows;
  uint64_t next = 1;
  Rows& rec(DigestRecord r) {
    rows.push_back({TranscriptRow::Record{std::move(r), next++}});
    return *this;
  }
  Rows& boundary(std::string kind, std::optional<std::string> ts = std::nullopt) {
    rows.push_back({TranscriptRow::Boundary{std::move(kind), std::move(ts)}});
    return *this;
  }
  Rows& context(std::string kind, std::string body) {
    rows.push_back({ContextRecord{std::move(kind), std::move(body), std::nullopt}});
    return *this;
  }
};

DigestConfig window(uint64_t n) {
  DigestConfig c;
  c.window_turns = n;
  return c;
}

std::vector<std::optional<std::string>> inputs(const Digest& d) {
  std::vector<std::optional<std::string>> out;
  for (const Turn& t : d.turns) out.push_back(t.input);
  return out;
}

using Inputs = std::vector<std::optional<std::string>>;

TEST(Projection, NoRowsGiveAnEmptyDigest) {
  EXPECT_EQ(project_transcript({}, {}), Digest{});
  EXPECT_EQ(project_records({}, {}), Digest{});
}

TEST(Projection, LeadInTurnThenPartialTurn) {
  Rows r;
  r.rec(agent("a", "t1")).rec(input("q")).rec(agent("b", "t3"));
  const Digest d = project_transcript(r.rows, {});
  ASSERT_EQ(d.turns.size(), 2u);
  EXPECT_EQ(d.turns[0], (Turn{std::nullopt, {{.agent = AgentEntry{"a", 1, "t1"}}}, std::nullopt, false}));
  EXPECT_EQ(d.turns[1], (Turn{"q", {{.agent = AgentEntry{"b", std::nullopt, "t3"}}}, std::nullopt, true}));
}

TEST(Projection, InputSeqIsKeptOnFinishedTurns) {
  Rows r;
  r.rec(input("q1")).rec(input("q2"));
  const Digest d = project_transcript(r.rows, {});
  ASSERT_EQ(d.turns.size(), 2u);
  EXPECT_EQ(d.turns[0], (Turn{"q1", {}, 1, false}));
  EXPECT_EQ(d.turns[1], (Turn{"q2", {}, std::nullopt, true}));
}

TEST(Projection, EmptyAgentTextIsSkippedButWhiteSpaceIsNot) {
  Rows r;
  r.rec(input("q")).rec(agent("")).rec(agent(" "));
  const Digest d = project_transcript(r.rows, {});
  ASSERT_EQ(d.turns.size(), 1u);
  EXPECT_EQ(d.turns[0].entries, std::vector<DigestEntry>{digest::agent_entry(" ")});
}

TEST(Projection, EmptyInputStillOpensATurn) {
  Rows r;
  r.rec(input(""));
  EXPECT_EQ(project_transcript(r.rows, {}).turns, (std::vector<Turn>{{"", {}, std::nullopt, true}}));
}

TEST(Projection, ToolSprints) {
  Rows r;
  r.rec(input("q")).rec(tool("t1", "", "ts2")).rec(tool("t2", "", "ts3")).rec(agent("x")).rec(tool("t3")).rec(input("end"));
  DigestConfig collapse;
  const Digest on = project_transcript(r.rows, collapse);
  ASSERT_EQ(on.turns.size(), 2u);
  EXPECT_EQ(on.turns[0].entries,
            (std::vector<DigestEntry>{{.tool_sprint = ToolSprintEntry{{{"t1", ""}, {"t2", ""}}, 3, "ts3"}},
                                      {.agent = AgentEntry{"x", 4, std::nullopt}},
                                      {.tool_sprint = ToolSprintEntry{{{"t3", ""}}, 5, std::nullopt}}}));
  DigestConfig apart;
  apart.sprint_collapse = false;
  const Digest off = project_transcript(r.rows, apart);
  EXPECT_EQ(off.turns[0].entries,
            (std::vector<DigestEntry>{{.tool_sprint = ToolSprintEntry{{{"t1", ""}}, 2, "ts2"}},
                                      {.tool_sprint = ToolSprintEntry{{{"t2", ""}}, 3, "ts3"}},
                                      {.agent = AgentEntry{"x", 4, std::nullopt}},
                                      {.tool_sprint = ToolSprintEntry{{{"t3", ""}}, 5, std::nullopt}}}));
}

TEST(Projection, SprintAbsorbingAnUntimedCallLosesItsTs) {
  Rows r;
  r.rec(input("q")).rec(tool("a", "", "t")).rec(tool("b")).rec(input("next"));
  EXPECT_EQ(project_transcript(r.rows, {}).turns[0].entries.at(0),
            (DigestEntry{.tool_sprint = ToolSprintEntry{{{"a", ""}, {"b", ""}}, 3, std::nullopt}}));
}

TEST(Projection, SprintsEndAtContextAndTurnsButNotAtSkippedRows) {
  Rows r;
  r.rec(input("q")).rec(tool("a")).rec(agent("")).rec({DigestRole::Tool, "", std::nullopt, std::nullopt});
  r.rec(tool("b")).context("k", "body").rec(tool("c")).rec(input("q2")).rec(tool("d"));
  const Digest d = project_transcript(r.rows, {});
  ASSERT_EQ(d.turns.size(), 2u);
  EXPECT_EQ(d.turns[0].entries,
            (std::vector<DigestEntry>{{.tool_sprint = ToolSprintEntry{{{"a", ""}, {"b", ""}}, 5, std::nullopt}},
                                      digest::context_entry("k", "body", std::nullopt),
                                      {.tool_sprint = ToolSprintEntry{{{"c", ""}}, 6, std::nullopt}}}));
  EXPECT_EQ(d.turns[1].entries, (std::vector<DigestEntry>{digest::tool_sprint_entry({{"d", ""}})}));
}

TEST(Projection, ArgumentShortening) {
  struct Case {
    std::string arg;
    uint64_t width;
    std::string shortened;
  };
  const std::string cjk26 = [] {
    std::string s;
    for (int i = 0; i < 26; ++i) s += "\xe6\x97\xa5";
    return s;
  }();
  const Case cases[] = {
      {std::string(30, 'a'), 25, std::string(25, 'a') + "\u2026"},
      {std::string(25, 'a'), 25, std::string(25, 'a')},
      {"  " + std::string(25, 'a') + "\t\n", 25, std::string(25, 'a')},
      {"x", 0, "\u2026"},
      {"", 0, ""},
      {"   ", 0, ""},
      {cjk26, 25, cjk26.substr(0, 75) + "\u2026"},
  };
  for (const auto& c : cases) {
    DigestConfig cfg;
    cfg.arg_truncation = c.width;
    Rows r;
    r.rec(tool("T", c.arg));
    const Digest d = project_transcript(r.rows, cfg);
    EXPECT_EQ(d.turns.at(0).entries.at(0).tool_sprint->tools.at(0).arg, c.shortened) << c.arg;
  }
  EXPECT_EQ(truncate_arg("  ab  ", 3), "  a\u2026");  // no trimming of its own
  EXPECT_EQ(truncate_arg("abc", 3), "abc");
}

TEST(Projection, LeadingBoundaryTurnIsRemoved) {
  Rows r;
  r.boundary("boot").rec(input("q"));
  EXPECT_EQ(inputs(project_transcript(r.rows, {})), (Inputs{"q"}));
}

TEST(Projection, WindowAcrossABoundary) {
  Rows r;
  r.rec(input("q1")).boundary("clear", "t").rec(input("q2"));
  EXPECT_EQ(inputs(project_transcript(r.rows, window(1))), (Inputs{"q2"}));
  const Digest two = project_transcript(r.rows, window(2));
  ASSERT_EQ(two.turns.size(), 3u);
  EXPECT_EQ(two.turns[0], (Turn{"q1", {}, 1, false}));
  EXPECT_EQ(two.turns[1], (Turn{std::nullopt, {digest::boundary_entry("clear", "t")}, std::nullopt, false}));
  EXPECT_EQ(two.turns[2], (Turn{"q2", {}, std::nullopt, true}));
}

TEST(Projection, WindowCountsOnlyInputTurns) {
  Rows five;
  five.rec(agent("lead"));
  for (int i = 1; i <= 5; ++i) five.rec(input("q" + std::to_string(i)));
  EXPECT_EQ(inputs(project_transcript(five.rows, window(3))), (Inputs{"q3", "q4", "q5"}));
  Rows two;
  two.rec(agent("lead")).rec(input("q1")).rec(input("q2"));
  EXPECT_EQ(inputs(project_transcript(two.rows, window(3))), (Inputs{std::nullopt, "q1", "q2"}));
}

TEST(Projection, TranscriptEndingWithABoundaryEndsWithThePartialBoundaryTurn) {
  Rows r;
  r.rec(input("q")).rec(agent("a")).boundary("compact");
  const Digest d = project_transcript(r.rows, {});
  ASSERT_EQ(d.turns.size(), 2u);
  EXPECT_EQ(d.turns[1], (Turn{std::nullopt, {digest::boundary_entry("compact", std::nullopt)}, std::nullopt, true}));
  EXPECT_FALSE(d.turns[0].partial);
  EXPECT_EQ(d.turns[0].entries[0].agent->seq, 2u);
}

TEST(Projection, WindowZeroAndAllTurns) {
  Rows r;
  r.boundary("boot").rec(agent("lead")).rec(input("q1")).boundary("clear").boundary("boot").rec(agent("x"));
  // Window 0: no input turn; what follows the newest input turn stays.
  const Digest none = project_transcript(r.rows, window(0));
  ASSERT_EQ(none.turns.size(), 1u);
  EXPECT_EQ(none.turns[0].entries.at(0).agent->text, "x");
  // Every turn but the leading boundary-only one.
  const Digest all = project_transcript(r.rows, window(kAllTurns));
  EXPECT_EQ(inputs(all), (Inputs{std::nullopt, "q1", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(all.turns[0].entries.at(0).agent->text, "lead");
}

TEST(Projection, RecordsWindowCountsEveryTurn) {
  const std::vector<DigestRecord> records = {agent("lead"), input("q1"), input("q2"), input("q3")};
  EXPECT_EQ(inputs(project_records(records, window(3))), (Inputs{"q1", "q2", "q3"}));
  Rows r;
  for (const auto& rec : records) r.rec(rec);
  EXPECT_EQ(inputs(project_transcript(r.rows, window(3))), (Inputs{std::nullopt, "q1", "q2", "q3"}));
  EXPECT_EQ(project_records(records, window(kAllTurns)).turns.size(), 4u);
}

TEST(Projection, RecordsCarryNoKeysAndNothingIsPartial) {
  const std::vector<DigestRecord> records = {input("q"), agent("a", "t"), tool("x", "y", "t"), tool("z", "", "t2")};
  const Digest d = project_records(records, {});
  ASSERT_EQ(d.turns.size(), 1u);
  EXPECT_EQ(d.turns[0], (Turn{"q", {digest::agent_entry("a"), digest::tool_sprint_entry({{"x", "y"}, {"z", ""}})},
                              std::nullopt, false}));
}

TEST(Projection, ExtractorOutput) {
  const std::vector<std::string> lines = {"", "  ", R"({"role":"agent","text":"hi"})", "not json",
                                          R"({"role":"tool"})", R"({"role":"input","text":"q"})"};
  const ExtractorProjection p = project_extractor_output(lines, {});
  EXPECT_EQ(p.parsed, 2u);
  ASSERT_EQ(p.dropped_count(), 2u);
  EXPECT_EQ(p.dropped[0].line, 4u);
  EXPECT_EQ(p.dropped[0].text, "not json");
  EXPECT_EQ(p.dropped[0].error.kind, ProjectionError::Kind::Invalid);
  EXPECT_EQ(p.dropped[1].line, 5u);
  EXPECT_EQ(p.dropped[1].error.text(), "role \"tool\" without a `tool` object");
  EXPECT_EQ(inputs(p.digest), (Inputs{std::nullopt, "q"}));
  EXPECT_FALSE(p.digest.turns[1].partial);
}

TEST(Projection, ExtractorOutputKeepsRefusedLinesVerbatim) {
  const std::vector<std::string> lines = {"  {\"role\": 1}  "};
  const ExtractorProjection p = project_extractor_output(lines, {});
  ASSERT_EQ(p.dropped.size(), 1u);
  EXPECT_EQ(p.dropped[0].text, "  {\"role\": 1}  ");
  EXPECT_EQ(p.dropped[0].line, 1u);
  EXPECT_EQ(p.parsed, 0u);
  EXPECT_EQ(p.digest, Digest{});
}

}  // namespace
}  // namespace kiv::projection

#include "term/digest.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"

namespace kiv::digest {
namespace {

TEST(Digest, TurnWithOnlyEntriesReadsAsAnEmptyTurnAndWritesInputNull) {
  auto t = rec::read<Turn>(R"({"entries": []})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, Turn{});
  EXPECT_EQ(rec::write_compact(*t), R"({"input":null,"entries":[]})");
}

TEST(Digest, PartialIsWrittenOnlyWhenTrueAndLast) {
  Turn t{"q", {}, 7, false};
  EXPECT_EQ(rec::write_compact(t), R"({"input":"q","entries":[],"input_seq":7})");
  t.partial = true;
  t.input_seq.reset();
  EXPECT_EQ(rec::write_compact(t), R"({"input":"q","entries":[],"partial":true})");
}

TEST(Digest, EntriesAreExternallyTagged) {
  struct Case {
    DigestEntry entry;
    std::string json;
  };
  const Case cases[] = {
      {agent_entry("hi"), R"({"Agent":{"text":"hi"}})"},
      {{.agent = AgentEntry{"hi", 4, "t1"}}, R"({"Agent":{"text":"hi","seq":4,"ts":"t1"}})"},
      {tool_sprint_entry({{"Read", "a.txt"}, {"Bash", "ls"}}),
       R"({"ToolSprint":{"tools":[{"name":"Read","arg":"a.txt"},{"name":"Bash","arg":"ls"}]}})"},
      {{.tool_sprint = ToolSprintEntry{{{"Read", ""}}, 9, "t"}},
       R"({"ToolSprint":{"tools":[{"name":"Read","arg":""}],"seq":9,"ts":"t"}})"},
      {boundary_entry("boot", std::nullopt), R"({"Boundary":{"kind":"boot","ts":null}})"},
      {boundary_entry("clear", "t2"), R"({"Boundary":{"kind":"clear","ts":"t2"}})"},
      {context_entry("note", "body", std::nullopt), R"({"Context":{"kind":"note","body":"body","ts":null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rec::write_compact(c.entry), c.json);
    auto back = rec::read<DigestEntry>(c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.entry) << c.json;
  }
}

TEST(Digest, DigestRoundTrips) {
  Digest d{{Turn{std::nullopt, {agent_entry("lead")}, std::nullopt, false},
            Turn{std::nullopt, {boundary_entry("boot", "t0")}, std::nullopt, false},
            Turn{"q", {agent_entry("a"), tool_sprint_entry({{"Grep", "x"}})}, 3, false},
            Turn{"r", {context_entry("k", "b", "t")}, std::nullopt, true}}};
  const std::string text = rec::write_pretty(d);
  auto back = read_digest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(Digest, ReadingErrors) {
  struct Case {
    std::string json;
    std::string error;  // a part of the message
  };
  const Case cases[] = {
      {R"({})", "missing field `turns`"},
      {R"({"turns":[{}]})", "missing field `entries`"},
      {R"({"turns":[{"entries":[{"agent":{"text":"x"}}]}]})",
       "unknown field `agent`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {R"({"turns":[{"entries":[{"Agent":{}}]}]})", "missing field `text`"},
      {R"({"turns":[{"entries":[{"ToolSprint":{}}]}]})", "missing field `tools`"},
      {R"({"turns":[{"entries":[{"ToolSprint":{"tools":[{"name":"n"}]}}]}]})", "missing field `arg`"},
      {R"({"turns":[{"entries":[{"Boundary":{}}]}]})", "missing field `kind`"},
      {R"({"turns":[{"entries":[{"Context":{"kind":"k"}}]}]})", "missing field `body`"},
      {R"({"turns":[{"entries":[],"entries":[]}]})", "duplicate field `entries`"},
      {R"({"turns":[{"entries":[{"Agent":{"text":"a","text":"b"}}]}]})", "duplicate field `text`"},
      {R"({"turns":[{"entries":[{}]}]})", "exactly one of"},
      {R"({"turns":[{"entries":[{"Agent":{"text":"a"},"Boundary":{"kind":"b"}}]}]})", "exactly one of"},
      {R"({"turns":[{"entries":[{"Agent":null}]}]})", "exactly one of"},
  };
  for (const auto& c : cases) {
    auto d = read_digest(c.json);
    ASSERT_FALSE(d) << c.json;
    EXPECT_NE(d.error().text().find(c.error), std::string::npos) << c.json << " -> " << d.error().text();
  }
}

TEST(Digest, UnknownKeysAreSkipped) {
  auto d = read_digest(R"({"turns":[{"entries":[{"Agent":{"text":"a","x":1}}],"y":2,"partial":false}],"z":3})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->turns.at(0).entries.at(0), agent_entry("a"));
  // Optional keys given as null read as absent.
  auto n = read_digest(R"({"turns":[{"input":null,"entries":[{"Agent":{"text":"a","seq":null,"ts":null}}],"input_seq":null}]})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->turns.at(0), (Turn{std::nullopt, {agent_entry("a")}, std::nullopt, false}));
}

TEST(Digest, TurnsDifferingOnlyInPartialAreNotEqual) {
  Turn a{"q", {}, std::nullopt, false};
  Turn b = a;
  b.partial = true;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv::digest

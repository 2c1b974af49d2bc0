#include "proto/chunk.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "proto/event.hpp"
#include "base/utf8.hpp"

namespace kiv::chunk {
namespace {

constexpr std::size_t kMax = 400;

std::string block_with(std::string_view attr_value, std::string_view body) {
  return event::render_event("msg", std::vector<event::Attribute>{{"from", std::string(attr_value)}}, body);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Chunk, ShortBlocksStayWhole) {
  const std::string base = block_with("a", "");
  const std::string block = block_with("a", std::string(kMax - 1 - base.size(), 'b'));
  ASSERT_EQ(block.size(), kMax - 1);
  EXPECT_EQ(chunk_event_body(block, kMax), std::vector<std::string>{block});
}

TEST(Chunk, UnsplittableTextsStayWhole) {
  const std::string long_body(1000, 'z');
  const std::vector<std::string> texts = {
      long_body,                                       // not a block
      "<EVENTX type=\"a\">" + long_body + "</EVENT>",  // another tag name
      "<EVENT type=\"a\">" + long_body + "</EVENT> ",  // trailing text
      // attribute text of 313 bytes leaves the first piece less than 32 bytes
      "<EVENT " + std::string(313, 'q') + ">" + long_body + "</EVENT>",
  };
  for (const auto& t : texts) EXPECT_EQ(chunk_event_body(t, kMax), std::vector<std::string>{t});
  // A limit below 55 + 32 leaves no room for later pieces.
  EXPECT_EQ(chunk_event_body("<EVENT>" + long_body + "</EVENT>", 86).size(), 1u);
}

TEST(Chunk, SplitsIntoNumberedPartsWithinTheLimit) {
  const std::string body = repeat("三", 600) + "\nend & <tail>";  // mostly three-byte characters
  const std::string block = block_with("lab:alice", body);
  const auto parts = chunk_event_body(block, kMax);
  ASSERT_GT(parts.size(), 1u);

  const std::regex part_re(
      R"re(<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"( [^>]*)?>(.*)</EVENT-PART>)re");
  std::string id, pieces;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(parts[i], m, part_re)) << parts[i];
    EXPECT_LE(parts[i].size(), kMax);
    EXPECT_EQ(m[1].str(), std::to_string(i + 1));
    EXPECT_EQ(m[2].str(), std::to_string(parts.size()));
    if (i == 0) {
      id = m[3].str();
      EXPECT_EQ(m[4].str(), " type=\"msg\" from=\"lab:alice\"");
    } else {
      EXPECT_EQ(m[3].str(), id);
      EXPECT_FALSE(m[4].matched);
    }
    const std::string piece = m[5].str();
    EXPECT_FALSE(piece.empty());
    EXPECT_TRUE(utf8::is_boundary(piece, 0)) << "part " << i + 1 << " starts inside a character";
    pieces += piece;
    // Parts are not events.
    EXPECT_FALSE(event::parse_event(parts[i]));
  }
  EXPECT_EQ(pieces, event::escape_body(body));
}

TEST(Chunk, PiecesFillTheirBudgets) {
  const std::string block = "<EVENT>" + std::string(1000, 'x') + "</EVENT>";
  const auto parts = chunk_event_body(block, kMax);
  // The first piece has 400 - 56 bytes of room, later ones 400 - 55.
  ASSERT_EQ(parts.size(), 3u);
  const std::string id = parts[0].substr(std::string_view("<EVENT-PART seq=\"1/3\" id=\"").size(), 8);
  const auto part = [&](int i, std::size_t n) {
    return "<EVENT-PART seq=\"" + std::to_string(i) + "/3\" id=\"" + id + "\">" + std::string(n, 'x') +
           "</EVENT-PART>";
  };
  EXPECT_EQ(parts[0], part(1, 344));
  EXPECT_EQ(parts[1], part(2, 345));
  EXPECT_EQ(parts[2], part(3, 311));
}

}  // namespace
}  // namespace kiv::chunk

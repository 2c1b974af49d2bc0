// Peer record framing: lines written by write_record and read back through a
// LineReader fed arbitrary chunks.
#include "net/ndjson.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::ndjson {

struct Probe {
  std::string name;
  std::uint32_t n = 0;
  std::optional<std::string> note;
  bool operator==(const Probe&) const = default;
};

}  // namespace kiv::ndjson

template <>
struct kiv::rec::Record<kiv::ndjson::Probe> {
  using T = kiv::ndjson::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::tuple{rec::field("name", &T::name), rec::field("n", &T::n), rec::field("note", &T::note)};
};

namespace kiv::ndjson {
namespace {

const Probe kA{"a", 1, std::nullopt};
const Probe kB{"b", 2, "two"};

std::vector<Probe> drain(LineReader<Probe>& r, std::string_view chunk) { return drain_records(r, chunk); }

TEST(Ndjson, WriteIsCompactJsonAndOneLineFeed) {
  EXPECT_EQ(write_record(kA), "{\"name\":\"a\",\"n\":1}\n");
  EXPECT_EQ(write_record(kB), "{\"name\":\"b\",\"n\":2,\"note\":\"two\"}\n");
  const Probe multi{"x\ny\r\"\\", 3, std::nullopt};
  const std::string line = write_record(multi);
  EXPECT_EQ(line, "{\"name\":\"x\\ny\\r\\\"\\\\\",\"n\":3}\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  LineReader<Probe> r;
  EXPECT_EQ(drain(r, line), std::vector{multi});
}

TEST(Ndjson, ChunkBoundariesDoNotMatter) {
  LineReader<Probe> r;
  EXPECT_EQ(drain(r, write_record(kA) + write_record(kB)), (std::vector{kA, kB}));
  EXPECT_EQ(r.pending(), "");

  const std::string line = write_record(kB);
  EXPECT_EQ(drain(r, line.substr(0, 5)), std::vector<Probe>{});
  EXPECT_EQ(drain(r, line.substr(5, 10)), std::vector<Probe>{});
  EXPECT_EQ(r.pending(), line.substr(0, 15));
  EXPECT_EQ(drain(r, line.substr(15)), std::vector{kB});
  EXPECT_EQ(r.pending(), "");

  EXPECT_EQ(drain(r, "\n"), std::vector<Probe>{});
  EXPECT_EQ(drain(r, ""), std::vector<Probe>{});

  std::vector<Probe> got;
  for (char c : write_record(kA) + write_record(kB)) {
    for (Probe& p : drain(r, std::string_view(&c, 1))) got.push_back(std::move(p));
  }
  EXPECT_EQ(got, (std::vector{kA, kB}));
}

TEST(Ndjson, BytesAfterTheLastLineFeedAreNeverARecord) {
  LineReader<Probe> r;
  const std::string line = write_record(kA);
  EXPECT_EQ(drain(r, line + line.substr(0, line.size() - 1)), std::vector{kA});
  EXPECT_EQ(r.pending(), line.substr(0, line.size() - 1));
}

TEST(Ndjson, UnreadableLinesAreDroppedAndTheNextStillReads) {
  const std::string good = write_record(kB);
  const std::string bad[] = {
      "{}",                                       // required fields missing
      "",                                         // empty line
      " \t ",                                     // blanks only
      R"({"name":"a","n":1}{"name":"a","n":1})",  // two values
      R"({"name":"a","n":1} x)",                  // stray text
      R"({"name":"a","name":"b","n":1})",         // known key twice
      R"({"name":"a","n":"1"})",                  // wrong type
      R"({"name":"a","n":1.0})",                  // fraction for an integer
      R"({"name":"a","n":1e2})",                  // exponent for an integer
      R"({"name":"a","n":-1})",                   // negative for unsigned
      R"({"name":"a","n":4294967296})",           // beyond 32 bits
      R"({"name":null,"n":1})",                   // null for a required field
      "\xEF\xBB\xBF{\"name\":\"a\",\"n\":1}",     // byte-order mark
      "{\"name\":\"\xff\",\"n\":1}",              // not UTF-8
      R"(["a",1,null,"extra"])",                  // array form, too many values
      R"(["a"])",                                 // array form, missing value
      "not json",
  };
  for (const std::string& line : bad) {
    LineReader<Probe> r;
    EXPECT_EQ(drain(r, line + "\n" + good), std::vector{kB}) << line;
  }
}

TEST(Ndjson, LenientForms) {
  const struct {
    std::string line;
    Probe want;
  } cases[] = {
      {"{\"name\":\"a\",\"n\":1}\r", kA},                                   // CR LF ending
      {" {\"n\":1,\"name\":\"a\"} ", kA},                                   // blanks, any key order
      {R"({"name":"a","zz":{"deep":[1,2,{"q":null}]},"zz":7,"n":1})", kA},  // unknown keys, repeated
      {R"({"name":"a","n":1,"note":null})", kA},                            // optional null
      {R"(["b",2,"two"])", kB},                                             // array form
      {R"(["a",1])", kA},                                                   // array form, optional left out
  };
  for (const auto& c : cases) {
    LineReader<Probe> r;
    EXPECT_EQ(drain(r, c.line + "\n"), std::vector{c.want}) << c.line;
  }
}

TEST(Ndjson, OverlongLineIsDroppedWithoutGrowingTheReader) {
  LineReader<Probe> r(32);
  const std::string good = write_record(kA);
  EXPECT_EQ(drain(r, std::string(20, ' ')), std::vector<Probe>{});
  EXPECT_EQ(drain(r, std::string(20, ' ')), std::vector<Probe>{});
  EXPECT_EQ(r.pending(), "");  // past the bound: forgotten, not kept
  EXPECT_EQ(drain(r, std::string(100, 'x')), std::vector<Probe>{});
  EXPECT_EQ(drain(r, "x\n" + good), std::vector{kA});
  // An overlong line that arrives whole is dropped too, readable or not.
  EXPECT_EQ(drain(r, std::string(20, ' ') + good + good), std::vector{kA});
  // A line of exactly the bound reads.
  const std::string padded = std::string(32 - good.size() + 1, ' ') + good;
  ASSERT_EQ(padded.size() - 1, 32u);
  EXPECT_EQ(drain(r, padded), std::vector{kA});
}

TEST(Ndjson, TagOf) {
  EXPECT_EQ(tag_of(R"({"x":1,"kind":"seal"})"), "seal");
  EXPECT_EQ(tag_of(R"({"kind":"a","kind":"b"})"), "b");
  EXPECT_EQ(tag_of(R"(["row",{}])"), "row");
  EXPECT_EQ(tag_of(R"({"kind":1})"), std::nullopt);
  EXPECT_EQ(tag_of(R"({"record":{}})"), std::nullopt);
  EXPECT_EQ(tag_of("[]"), std::nullopt);
  EXPECT_EQ(tag_of("\"seal\""), std::nullopt);
  EXPECT_EQ(tag_of("{"), std::nullopt);
}

}  // namespace
}  // namespace kiv::ndjson

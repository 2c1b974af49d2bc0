#include "proto/shortform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::shortform {
namespace {

using Tags = std::vector<DispatchTag>;
using Spans = std::vector<SealSpan>;

struct TagCase {
  std::string text;
  Tags want;
};

TEST(DispatchTags, Grammar) {
  const std::vector<TagCase> cases = {
      {"@<alice hello@>", {{{"alice"}, "hello"}}},
      {"@<alice,bob hi there@>", {{{"alice", "bob"}, "hi there"}}},
      {"@<alice , ,bob hi@>", {{{"alice"}, ", ,bob hi"}}},
      {"@<alice,,bob hi@>", {{{"alice", "bob"}, "hi"}}},
      {"@<alice@>", {}},
      {"@< alice hi@>", {}},
      {"@<alice   @>", {}},
      {"@<alice  two spaces@>", {{{"alice"}, " two spaces"}}},
      {"@<a x @<b y@>", {{{"a"}, "x @<b y"}}},
      {"pre @<lab:a@n1 one@> mid @<b two\nlines@> post", {{{"lab:a@n1"}, "one"}, {{"b"}, "two\nlines"}}},
      {"@<a one@> @<b unclosed", {{{"a"}, "one"}}},
      {"@<b unclosed then @<c never", {}},
      {"@<a@> @<b ok@>", {{{"b"}, "ok"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dispatch_tags(c.text), c.want) << c.text;
}

TEST(DispatchTags, IgnoredInsideMarkdownCode) {
  const std::vector<TagCase> cases = {
      {"quote `@<alice hi@>` here", {}},
      {"```\n@<alice hi@>\n```\n", {}},
      {"  ```md\n@<alice hi@>\n  ```\n@<bob after@>", {{{"bob"}, "after"}}},
      {"````\n@<a x@>\n```\n@<b y@>\n````\n@<c z@>", {{{"c"}, "z"}}},  // three do not close four
      {"```\nnever closed @<a x@>", {}},
      {"``code ` @<a x@> still``@<b y@>", {{{"b"}, "y"}}},
      {"`unclosed @<a x@>", {{{"a"}, "x"}}},
      {"`a\n@<b y@>` ", {{{"b"}, "y"}}},  // inline code ends at the line
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dispatch_tags(c.text), c.want) << c.text;
}

TEST(ProtectedRanges, FencesAndInlineSpans) {
  const std::string text = "a `x` b\n```\ncode\n```\n``y`z``";
  const std::vector<Range> want = {{2, 5}, {8, 21}, {21, 28}};
  EXPECT_EQ(protected_ranges(text), want);
  EXPECT_EQ(protected_ranges("no code"), std::vector<Range>{});
}

struct SealCase {
  std::string text;
  Spans want;
};

TEST(SealSpans, PairsMarkers) {
  const std::vector<SealCase> cases = {
      {";;one;; ;;two", {{"one", false}, {"two", true}}},
      {";; ;;", {}},
      {"a;;b;;c;;d;;e", {{"b", false}, {"d", false}}},
      {"x ;; spaced ;;", {{" spaced ", false}}},
      {";;;x;;", {{";x", false}}},  // ";;;" holds one marker
      {"no markers", {}},
      {"end;;  ", {}},
      {"`;;` ;;a;;", {{"a", false}}},
      {";;a `;;` b;;", {{"a `;;` b", false}}},  // the quoted marker does not pair
      {"```\n;;x;;\n```\n;;y", {{"y", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_seal_spans(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kiv::shortform

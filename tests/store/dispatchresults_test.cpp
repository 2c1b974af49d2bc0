#include "store/delivery/dispatchresults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace kiv::dispatchresults {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

DispatchResult result(DispatchStatus status, std::optional<std::string> target = "bob", std::uint64_t at = 1700) {
  return DispatchResult{"alice", std::move(target), std::move(status), at};
}

TEST(DispatchResults, PathIsInThePerch) {
  EXPECT_EQ(dispatch_results_path("/h/verodi/a"), fs::path("/h/verodi/a/dispatch-results.jsonl"));
}

TEST(DispatchResults, EachStatusHasItsJsonForm) {
  const std::pair<DispatchStatus, std::string> cases[] = {
      {Delivered{}, R"("delivered")"},
      {NoPerch{}, R"("no_perch")"},
      {NotDelivered{3}, R"({"not_delivered":{"code":3}})"},
      {SealMinted{}, R"("seal_minted")"},
      {SealRefused{"SEAL_BARE_MIDTURN"}, R"({"seal_refused":{"reason":"SEAL_BARE_MIDTURN"}})"},
  };
  for (const auto& [status, json] : cases) {
    const DispatchResult r = result(status);
    const std::string line = to_line(r);
    EXPECT_EQ(line, R"({"from":"alice","target":"bob","status":)" + json + R"(,"at_ms":1700})");
    EXPECT_EQ(from_line(line), r) << line;
  }
}

TEST(DispatchResults, NoTargetIsLeftOutAndNullReadsAsNone) {
  EXPECT_EQ(to_line(result(SealMinted{}, std::nullopt)), R"({"from":"alice","status":"seal_minted","at_ms":1700})");
  EXPECT_EQ(from_line(R"({"from":"alice","target":null,"status":"seal_minted","at_ms":1700})"),
            result(SealMinted{}, std::nullopt));
}

TEST(DispatchResults, NegativeCodeSurvivesTheRoundTrip) {
  TempDir tmp;
  const DispatchResult r = result(NotDelivered{-1});
  ASSERT_TRUE(append_dispatch_result(tmp.path(), std::vector{r}));
  EXPECT_EQ(read_dispatch_results(tmp.path()), std::vector{r});
}

TEST(DispatchResults, ReadingIgnoresKeyOrderAndUnknownKeys) {
  EXPECT_EQ(from_line(R"({"at_ms":5,"note":"x","status":{"not_delivered":{"code":7,"why":"?"}},"from":"a"})"),
            (DispatchResult{"a", std::nullopt, NotDelivered{7}, 5}));
}

TEST(DispatchResults, UnreadableLines) {
  for (const char* line : {
           R"({"from":"a","from":"b","status":"delivered","at_ms":1})",         // key twice
           R"({"status":"delivered","at_ms":1})",                              // no from
           R"({"from":"a","at_ms":1})",                                        // no status
           R"({"from":"a","status":"delivered"})",                             // no at_ms
           R"({"from":"a","status":"lost","at_ms":1})",                        // unknown word
           R"({"from":"a","status":{"not_delivered":{}},"at_ms":1})",          // no code
           R"({"from":"a","status":{"not_delivered":{"code":1,"code":2}},"at_ms":1})",
           R"({"from":"a","status":{"not_delivered":{"code":2147483648}},"at_ms":1})",
           R"({"from":"a","status":{"seal_refused":{"reason":5}},"at_ms":1})",  // wrong type
           R"({"from":"a","status":"not_delivered","at_ms":1})",               // payload missing
           R"({"from":"a","status":"delivered","at_ms":-1})",
           R"({"from":1,"status":"delivered","at_ms":1})",
           "not json",
       }) {
    EXPECT_EQ(from_line(line), std::nullopt) << line;
  }
}

TEST(DispatchResults, AppendWritesOneLinePerRecordInOrder) {
  TempDir tmp;
  const fs::path perch = tmp.path() / "verodi" / "alice";
  const std::vector<DispatchResult> two = {result(Delivered{}), result(NotDelivered{3}, "carol", 1800)};
  ASSERT_TRUE(append_dispatch_result(perch, two));
  ASSERT_TRUE(append_dispatch_result(perch, std::vector{result(NoPerch{})}));
  EXPECT_EQ(*test::read_file(dispatch_results_path(perch)),
            to_line(two[0]) + "\n" + to_line(two[1]) + "\n" + to_line(result(NoPerch{})) + "\n");
  auto back = read_dispatch_results(perch);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1], two[1]);
}

TEST(DispatchResults, EmptyAppendCreatesNothing) {
  TempDir tmp;
  const fs::path perch = tmp.path() / "missing";
  EXPECT_TRUE(append_dispatch_result(perch, {}));
  EXPECT_FALSE(fs::exists(perch));
}

TEST(DispatchResults, AppendFailureIsAnError) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "dispatch-results.jsonl");  // a directory in the file's place
  auto r = append_dispatch_result(tmp.path(), std::vector{result(Delivered{})});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("dispatch-results.jsonl"), std::string::npos);
}

TEST(DispatchResults, ReaderSkipsDamagedLinesAndKeepsTheGoodOnes) {
  TempDir tmp;
  const DispatchResult a = result(Delivered{});
  const DispatchResult b = result(SealRefused{"no"}, std::nullopt);
  test::write_file(dispatch_results_path(tmp.path()),
                   to_line(a) + "\n\n   \t\nnot json at all\n" +
                       R"({"from":"x","status":"lost","at_ms":1})" + "\n" + to_line(b) + "\r\n" +
                       R"({"from":"half)");
  EXPECT_EQ(read_dispatch_results(tmp.path()), (std::vector{a, b}));
}

TEST(DispatchResults, MissingOrNonUtf8FileReadsEmpty) {
  TempDir tmp;
  EXPECT_TRUE(read_dispatch_results(tmp.path()).empty());
  test::write_file(dispatch_results_path(tmp.path()), to_line(result(Delivered{})) + "\n\xff\xfe\n");
  EXPECT_TRUE(read_dispatch_results(tmp.path()).empty());
}

}  // namespace
}  // namespace kiv::dispatchresults

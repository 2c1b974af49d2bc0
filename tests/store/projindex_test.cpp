#include "store/project/projindex.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv::projindex {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using Kind = ProjectIndexError::Kind;

TEST(ProjIndex, MissingIsNotEmpty) {
  TempDir tmp;
  auto r = load_project_index_from(tmp.path() / "index" / "project-index.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Missing);
}

TEST(ProjIndex, SchemaOnlyLoadsWithDefaults) {
  TempDir tmp;
  write_file(tmp.path() / "p.json", R"({"schema":1})");
  auto r = load_project_index_from(tmp.path() / "p.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, ProjectIndex{});
}

TEST(ProjIndex, SchemaRules) {
  TempDir tmp;
  const fs::path p = tmp.path() / "p.json";
  write_file(p, R"({"schema":2})");
  auto two = load_project_index_from(p);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, Kind::SchemaMismatch);
  EXPECT_EQ(two.error().found, 2u);
  for (const char* text : {R"({"schema":"1"})", R"({"schema":1.0})", R"({"schema":-1})", R"({"schema":null})",
                           R"({"endpoints":{}})", R"([1])"}) {
    SCOPED_TRACE(text);
    write_file(p, text);
    auto r = load_project_index_from(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Invalid);
    EXPECT_EQ(r.error().text(), "no schema field");
  }
  write_file(p, "{oops");
  EXPECT_EQ(load_project_index_from(p).error().kind, Kind::Invalid);
  write_file(p, "\xff");
  EXPECT_EQ(load_project_index_from(p).error().kind, Kind::Invalid);
}

TEST(ProjIndex, EndpointAndRefRules) {
  TempDir tmp;
  const fs::path p = tmp.path() / "p.json";
  write_file(p, R"({"schema":1,"endpoints":{"a":{}}})");
  auto r = load_project_index_from(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->endpoints.at("a"), EndpointProject{});
  for (const char* ref : {R"({"id":"x"})", R"({"display":"X"})"}) {
    write_file(p, std::string(R"({"schema":1,"endpoints":{"a":{"refs":[)") + ref + "]}}}");
    auto bad = load_project_index_from(p);
    ASSERT_FALSE(bad) << ref;
    EXPECT_EQ(bad.error().kind, Kind::Invalid);
  }
  // A key given twice takes its last value.
  write_file(p, R"({"schema":1,"generated_ms":1,"generated_ms":2})");
  EXPECT_EQ(load_project_index_from(p)->generated_ms, 2u);
}

TEST(ProjIndex, SaveLeavesOutEmptiesAndRoundTrips) {
  TempDir tmp;
  const fs::path p = tmp.path() / "index" / "project-index.json";
  ProjectIndex empty;
  ASSERT_TRUE(save_project_index_to(p, empty));
  EXPECT_EQ(read_file(p), R"({"schema":1,"generated_ms":0,"source_generation":"","endpoints":{}})");

  ProjectIndex idx;
  idx.generated_ms = 5;
  idx.source_generation = "abc";
  idx.endpoints["zz"] = EndpointProject{"p1", "Proj", "session-cwd", 3, {{"p1", "", "Proj", std::nullopt}}};
  idx.endpoints["aa"] = EndpointProject{};
  idx.cwds["c:/work"] = CwdProject{"p1", "Proj"};
  ASSERT_TRUE(save_project_index_to(p, idx));
  EXPECT_EQ(read_file(p),
            R"({"schema":1,"generated_ms":5,"source_generation":"abc","endpoints":{"aa":{"updated_ms":0},)"
            R"("zz":{"project_id":"p1","display":"Proj","source":"session-cwd","updated_ms":3,)"
            R"("refs":[{"id":"p1","display":"Proj"}]}},"cwds":{"c:/work":{"id":"p1","display":"Proj"}}})");
  EXPECT_EQ(*load_project_index_from(p), idx);
}

TEST(ProjIndex, Lookups) {
  ProjectIndex idx;
  idx.cwds["c:/work/repo"] = CwdProject{"repo", "Repo"};
  idx.endpoints["a"] = EndpointProject{};
  ASSERT_NE(cwd_project(idx, "C:\\Work\\Repo\\"), nullptr);
  EXPECT_EQ(cwd_project(idx, "C:\\Work\\Repo\\")->id, "repo");
  EXPECT_EQ(cwd_project(idx, "/elsewhere"), nullptr);
  EXPECT_NE(endpoint_project(&idx, "a"), nullptr);
  EXPECT_EQ(endpoint_project(&idx, "b"), nullptr);
  EXPECT_EQ(endpoint_project(nullptr, "a"), nullptr);
}

TEST(ProjIndex, SourceGeneration) {
  EXPECT_EQ(source_generation({}), "e3b0c44298fc1c14");
  EXPECT_EQ(source_generation({{"p-abc", "123"}}), "01d15e2ea49d39c9");
  const std::vector<std::pair<std::string, std::string>> two{{"p-a", "1"}, {"p-b", "2"}};
  const std::vector<std::pair<std::string, std::string>> reversed{{"p-b", "2"}, {"p-a", "1"}, {"a-x", "9"}};
  EXPECT_EQ(source_generation(two), source_generation(reversed));
}

TEST(CwdKey, NormaliseAndContain) {
  EXPECT_EQ(subnet::normalize_cwd_key("C:\\Users\\Me\\Proj\\"), "c:/users/me/proj");
  EXPECT_EQ(subnet::normalize_cwd_key("C:\\"), "c:");
  EXPECT_EQ(subnet::normalize_cwd_key("/"), "");
  EXPECT_EQ(subnet::normalize_cwd_key("/home/ÄÖ/ΣΑΣ"), "/home/äö/σας");
  EXPECT_EQ(subnet::normalize_cwd_key("/a/./b//"), "/a/./b");
  EXPECT_FALSE(subnet::cwd_within("C:/ab", "C:/a"));
  EXPECT_TRUE(subnet::cwd_within("C:\\a\\b", "c:/A/"));
  EXPECT_TRUE(subnet::cwd_within("C:\\a", "C:\\"));
  EXPECT_TRUE(subnet::cwd_within("/home/x", "/home/x/"));
  EXPECT_FALSE(subnet::cwd_within("/home/x", "/"));
  EXPECT_FALSE(subnet::cwd_within("/home/x", ""));
}

TEST(CwdKey, SourceWords) {
  EXPECT_EQ(subnet::project_source_str(ProjectSource::SessionCwd), "session-cwd");
  EXPECT_EQ(subnet::project_source_str(ProjectSource::OriginCwd), "origin-cwd");
  EXPECT_EQ(subnet::project_source_str(ProjectSource::ContextRecency), "context-recency");
  EXPECT_TRUE(is_false(false));
  EXPECT_FALSE(is_false(true));
}

}  // namespace
}  // namespace kiv::projindex

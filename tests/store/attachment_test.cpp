#include "store/node/attachment.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::attachment {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

struct Subnet {
  std::string name;
  bool operator==(const Subnet&) const = default;
};

TEST(Attachment, MissingStoreIsAttachedEverywhere) {
  TempDir tmp;
  const fs::path path = tmp.path() / "identity" / "attachment.json";
  AttachmentStore store = load_attachment_store_from(path);
  EXPECT_FALSE(is_detached(store, "home"));
  EXPECT_TRUE(set_detached(store, "home", true));
  ASSERT_TRUE(save_attachment_store_to(store, path));
  EXPECT_EQ(read_file(path), "{\n  \"detached\": [\n    \"home\"\n  ]\n}");
  EXPECT_TRUE(is_detached(load_attachment_store_from(path), "home"));
}

TEST(Attachment, SetDetachedReportsChange) {
  AttachmentStore store;
  EXPECT_FALSE(set_detached(store, "a", false));
  EXPECT_TRUE(set_detached(store, "a", true));
  EXPECT_FALSE(set_detached(store, "a", true));
  EXPECT_TRUE(set_detached(store, "a", false));
  EXPECT_TRUE(store.detached.empty());
}

TEST(Attachment, NamesSortedByteWiseAndOnce) {
  TempDir tmp;
  const fs::path path = tmp.path() / "a.json";
  AttachmentStore store;
  for (const char* n : {"zeta", "Alpha", "alpha", "Zeta"}) set_detached(store, n, true);
  EXPECT_EQ(store.detached, (std::vector<std::string>{"Alpha", "Zeta", "alpha", "zeta"}));
  EXPECT_EQ(store_from_names({"b", "a", "b"}).detached, (std::vector<std::string>{"a", "b"}));
  write_file(path, R"({"detached":["b","a","b"],"other":1})");
  EXPECT_EQ(load_attachment_store_from(path).detached, (std::vector<std::string>{"a", "b"}));
  write_file(path, "{}");
  EXPECT_TRUE(load_attachment_store_from(path).detached.empty());
  ASSERT_TRUE(save_attachment_store_to(AttachmentStore{}, path));
  EXPECT_EQ(read_file(path), "{\n  \"detached\": []\n}");
}

TEST(Attachment, MalformedStoreReadsEmptyAndIsKeptAside) {
  for (const char* text : {R"({"detached":null})", R"({"detached":[1]})", "{", R"({"detached":[],"detached":[]})"}) {
    SCOPED_TRACE(text);
    TempDir tmp;
    const fs::path path = tmp.path() / "attachment.json";
    write_file(path, text);
    emit::Capture cap;
    EXPECT_TRUE(load_attachment_store_from(path).detached.empty());
    EXPECT_FALSE(fs::exists(path));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      aside += e.path().filename().string().starts_with("attachment.json.corrupt-");
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(cap.lines().size(), 1u);
  }
}

TEST(Attachment, LockedChangesLoseNothing) {
  TempDir tmp;
  const fs::path path = tmp.path() / "identity" / "attachment.json";
  constexpr int kPerThread = 25;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto r = set_detached_at(path, "s" + std::to_string(t) + "-" + std::to_string(i), true);
          EXPECT_TRUE(r && *r);
        }
      });
    }
  }
  EXPECT_EQ(load_attachment_store_from(path).detached.size(), 2u * kPerThread);
  EXPECT_FALSE(*set_detached_at(path, "s0-0", true));
  EXPECT_TRUE(*set_detached_at(path, "s0-0", false));
  EXPECT_FALSE(is_detached(load_attachment_store_from(path), "s0-0"));
}

TEST(Attachment, RetainAttached) {
  AttachmentStore store = store_from_names({"b"});
  std::vector<Subnet> subnets{{"a"}, {"b"}, {"c"}};
  retain_attached(store, subnets);
  EXPECT_EQ(subnets, (std::vector<Subnet>{{"a"}, {"c"}}));
  retain_attached(AttachmentStore{}, subnets);
  EXPECT_EQ(subnets.size(), 2u);
}

}  // namespace
}  // namespace kiv::attachment

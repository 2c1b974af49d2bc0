// The access document on disk: baseline mint (warned, or quiet on a first
// boot), legacy conversion, exact writing, documents of the wrong type, the
// husk that refuses to be saved, and locked writers in two processes that
// lose no rule.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/emit.hpp"
#include "store/trust/access.hpp"
#include "store/trust/access_chain.hpp"
#include "store/access_lines.hpp"
#include "store/trust/access_write.hpp"
#include "support/support.hpp"

namespace kiv::access {
namespace {

namespace fs = std::filesystem;
using test::minted_line;

constexpr std::string_view kBaseline = "{\n  \"version\": 2\n}";

class AccessStoreFile : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_.path() / "identity" / "trust" / "access.json"; }
  void write(const std::string& text) {
    fs::create_directories(path().parent_path());
    test::write_file(path(), text);
  }
  std::string read() const { return test::read_file(path()).value_or("<missing>"); }

  // `bad` fails the load, gives a husk that refuses to be saved, and stays
  // on disk as it was, also through a writer.
  void expect_unreadable(const std::string& bad) {
    write(bad);
    auto store = load_access_store_from(path());
    ASSERT_FALSE(store) << bad;
    EXPECT_TRUE(store.error().text().starts_with("access store unreadable at " + path().string() + ": ")) << bad;
    auto husk = load_or_husk_from(path());
    EXPECT_EQ(husk.backing, StoreBacking::Husk);
    auto saved = save_access_store_to(husk, path());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("ACCESS_HUSK_UNWRITABLE: refusing to write " + path().string() +
                                                 " from an empty document \u2014 the store could not be read ("))
        << saved.error().text();
    EXPECT_EQ(read(), bad);
    auto updated = update_access_store_at(path(), [](AccessStore&) { return true; });
    EXPECT_FALSE(updated);
    EXPECT_EQ(read(), bad);
  }

  test::TempDir tmp_;
};

TEST_F(AccessStoreFile, MissingFileIsMintedOncePerProcess) {
  fs::create_directories(path().parent_path().parent_path());  // a home past its first boot
  emit::Capture notices;
  auto store = load_access_store_from(path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->backing, StoreBacking::Fresh);
  EXPECT_EQ(read(), kBaseline);
  ASSERT_EQ(notices.lines().size(), 1u);
  EXPECT_EQ(notices.lines()[0], minted_line(path()));

  store = load_access_store_from(path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->backing, StoreBacking::Loaded);

  fs::remove(path());
  store = load_access_store_from(path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "access store unreadable at " + path().string() +
                                      ": store was minted by this process and has since gone missing");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(notices.lines().size(), 1u);
}

// The mint had to make the identity folder: nothing was there to lose, so
// nothing alarming is said; the process still remembers the mint.
TEST_F(AccessStoreFile, FirstBootMintsWithoutTheWarning) {
  emit::Capture notices;
  auto store = load_access_store_from(path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->backing, StoreBacking::Fresh);
  EXPECT_EQ(read(), kBaseline);
  EXPECT_EQ(notices.text(), "");
  fs::remove(path());
  EXPECT_FALSE(load_access_store_from(path()));
  EXPECT_EQ(notices.text(), "");
}

// A store that existed and is gone, trust folder and all, is warned about
// word for word: only the identity folder's absence proves a first boot.
TEST_F(AccessStoreFile, StoreThatVanishedStillWarns) {
  write(std::string(kBaseline));
  fs::remove_all(path().parent_path());
  emit::Capture notices;
  auto store = load_access_store_from(path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(read(), kBaseline);
  EXPECT_EQ(notices.lines(), std::vector<std::string>{minted_line(path())});
}

// Regression: `[]` read as an empty store (everything open) without a word.
// A document that is not an object, or not whole, is unreadable like any
// other damaged one.
TEST_F(AccessStoreFile, WrongTypeDocumentIsUnreadableNotEmpty) {
  for (const std::string& bad : {std::string("[]"), std::string("[2]"), std::string("42"), std::string("\"x\""),
                                 std::string("null"), std::string("true"), std::string("{\"version\": 2"),
                                 std::string("{\"endpoints\": [{\"endpoint\": \"desk\"")}) {
    SCOPED_TRACE(bad);
    expect_unreadable(bad);
  }
}

TEST_F(AccessStoreFile, UnreadableDocumentsStayVisible) {
  for (const std::string& bad : {std::string(""), std::string("{\"version\": 2, \"version\": 2}"),
                                 std::string(R"({"node":{"rules":[{"subject":{"kind":"galaxy","id":"x"},"decision":"allow"}]}})"),
                                 std::string(R"({"node":{"rules":[{"subject":{"kind":"node","node":"n"},"origin":"robot","decision":"allow"}]}})"),
                                 std::string(R"({"node":{"rules":[{"subject":{"kind":"node"},"decision":"allow"}]}})"),
                                 std::string(R"({"node":{"rules":[{"subject":{"kind":"node","node":"a","node":"b"},"decision":"allow"}]}})"),
                                 std::string(R"({"endpoints":[{"endpoint":"a","endpoint":"b"}]})"),
                                 std::string("\xff\xfe")}) {
    SCOPED_TRACE(bad);
    expect_unreadable(bad);
  }
}

TEST_F(AccessStoreFile, LegacyEntriesBecomeRules) {
  write(R"({"entries":[{"endpoint":"desk","nodes":["alpha","beta"]}]})");
  auto store = load_access_store_from(path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->version, 2u);
  EXPECT_TRUE(store->entries.empty());
  ASSERT_EQ(store->endpoints.size(), 1u);
  const auto& acl = store->endpoints[0];
  ASSERT_EQ(acl.rules.size(), 2u);
  EXPECT_EQ(acl.rules[1], (AccessRule{{SubjectKind::Node, "beta"}, {}, OriginQualifier::Any, Provenance::Manual,
                                      RuleDecision::Allow}));
  EXPECT_EQ(acl.modes.all, Mode::Closed);
  // The file keeps its entries until the next save, which writes none.
  EXPECT_NE(read().find("entries"), std::string::npos);
  ASSERT_TRUE(save_access_store_to(*store, path()));
  EXPECT_EQ(read().find("entries"), std::string::npos);
}

TEST_F(AccessStoreFile, LegacyEntryBesideExistingRules) {
  write(R"({"endpoints":[{"endpoint":"desk","rules":[
            {"subject":{"node":"alpha","kind":"node"},"surfaces":["MSG"],"decision":"allow"},
            {"subject":{"kind":"node","node":"beta"},"decision":"deny"}]}],
          "entries":[{"endpoint":"desk","nodes":["alpha","beta"]},{"endpoint":"lone"}]})");
  auto store = load_access_store_from(path());
  ASSERT_TRUE(store) << store.error().text();
  const auto& rules = store->endpoints[0].rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2].subject.value, "beta");
  EXPECT_EQ(rules[2].decision, RuleDecision::Allow);
  EXPECT_EQ(store->endpoints[1].endpoint, "lone");
  EXPECT_EQ(store->endpoints[1].modes.all, Mode::Closed);
}

TEST_F(AccessStoreFile, WritesTheDocumentExactly) {
  AccessStore s;
  s.endpoints.push_back({"desk",
                         {{{SubjectKind::SenderEndpoint, "scout"}, {"MSG"}, OriginQualifier::Agent, Provenance::Manual,
                           RuleDecision::Allow}},
                         Modes{Mode::Closed, {}}});
  s.captured_subnets.push_back({"lab", Modes{std::nullopt, {{"WEB", Mode::Open}}}});
  s.endpoints_can_grant_nodes = false;
  EXPECT_EQ(serialize_access_store(s), R"({
  "version": 2,
  "endpoints": [
    {
      "endpoint": "desk",
      "rules": [
        {
          "subject": {
            "kind": "sender-endpoint",
            "id": "scout"
          },
          "surfaces": [
            "MSG"
          ],
          "origin": "agent",
          "decision": "allow"
        }
      ],
      "modes": {
        "all": "closed"
      }
    }
  ],
  "captured_subnets": [
    {
      "subnet": "lab",
      "modes": {
        "per_surface": {
          "WEB": "open"
        }
      }
    }
  ],
  "endpoints_can_grant_nodes": false
})");
  AccessStore deny;
  deny.node.rules.push_back({{SubjectKind::Node, "n1"}, {}, OriginQualifier::Any, Provenance::Manual, RuleDecision::Deny});
  deny.endpoints.push_back({"bare", {}, {}});
  EXPECT_EQ(serialize_access_store(deny),
            "{\n  \"version\": 2,\n  \"endpoints\": [\n    {\n      \"endpoint\": \"bare\"\n    }\n  ],\n  \"node\": {\n"
            "    \"rules\": [\n      {\n        \"subject\": {\n          \"kind\": \"node\",\n          \"node\": "
            "\"n1\"\n        },\n        \"decision\": \"deny\"\n      }\n    ]\n  }\n}");
}

TEST_F(AccessStoreFile, ReadingRules) {
  write(R"({"node":{"modes":{"per_surface":{"WEB":"open","MSG":"closed","MSG":"open"},"all":null}},
           "endpoints_can_grant_nodes":null,"mystery":[1,2,3]})");
  auto store = load_access_store_from(path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_FALSE(store->node.modes.all);
  EXPECT_FALSE(store->endpoints_can_grant_nodes);
  EXPECT_EQ(store->node.modes.per_surface.at("MSG"), Mode::Open);  // a repeated key keeps its last value
  ASSERT_TRUE(save_access_store_to(*store, path()));
  EXPECT_EQ(read(),
            "{\n  \"version\": 2,\n  \"node\": {\n    \"modes\": {\n      \"per_surface\": {\n        \"MSG\": \"open\",\n"
            "        \"WEB\": \"open\"\n      }\n    }\n  }\n}");
}

// Two processes, each adding 200 rules through the locked writer: all 400 stay.
constexpr const char* kWriterEnv = "KIV_TEST_ACCESS_WRITER";

TEST(AccessStoreWriters, ChildWriter) {
  const char* spec = std::getenv(kWriterEnv);
  if (!spec) GTEST_SKIP() << "runs only as a child of ConcurrentWritersLoseNoRule";
  const std::string s(spec);
  const auto bar = s.find('|');
  const fs::path path = s.substr(bar + 1);
  const std::string who = s.substr(0, bar);
  for (int i = 0; i < 200; ++i) {
    auto r = update_access_store_at(path, [&](AccessStore& store) {
      RuleEdit edit{{{SubjectKind::SenderEndpoint, who + "-" + std::to_string(i)}, {"MSG"}, OriginQualifier::Any,
                     Provenance::Manual, RuleDecision::Allow},
                    "desk"};
      return apply_rule_edit(store, edit) == RuleWriteOutcome::Added;
    });
    ASSERT_TRUE(r) << r.error().text();
  }
}

TEST(AccessStoreWriters, ConcurrentWritersLoseNoRule) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "trust" / "access.json";
  std::vector<pid_t> kids;
  for (const char* who : {"a", "b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string spec = std::string(who) + "|" + path.string();
      ::setenv(kWriterEnv, spec.c_str(), 1);
      ::execl("/proc/self/exe", "h6-writer", "--gtest_filter=AccessStoreWriters.ChildWriter", nullptr);
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = load_access_store_from(path);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_EQ(store->endpoints.size(), 1u);
  EXPECT_EQ(store->endpoints[0].rules.size(), 400u);
}

}  // namespace
}  // namespace kiv::access

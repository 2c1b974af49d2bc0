// The peer address book: its document, the id invariant, suspicion and the
// locked load-change-save at a path.
#include "store/node/peeraddrs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "proto/emit.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using peeraddrs::PeerAddrStore;

ordered_json parsed(std::string_view text) { return ordered_json::parse(text); }

const char* kAa = R"({"id":"aa11","relay_url":"https://relay.example/","direct_addresses":["192.0.2.7:4433"]})";
const char* kBb =
    R"({"id":"bb22","direct_addresses":["198.51.100.2:4433","[2001:db8::2]:4433"],"relay_url":null})";

PeerAddrStore full_store() {
  PeerAddrStore s;
  s.addrs["bb22"] = parsed(kBb);
  s.addrs["aa11"] = parsed(kAa);
  s.suspect = {"bb22", "aa11"};
  return s;
}

std::vector<std::string> keys_of(const ordered_json& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(PeerAddrs, DocumentFormsMatchGolden) {
  TempDir d;
  const auto file = d.path() / "identity" / "peer-addrs.json";
  ASSERT_TRUE(peeraddrs::save_peer_addrs_to(full_store(), file));
  EXPECT_EQ(read_file(file), golden("peeraddrs/full.json"));
  auto back = peeraddrs::load_peer_addrs_from(file);
  EXPECT_EQ(back, full_store());
  EXPECT_EQ(keys_of(back.addrs.at("bb22")), (std::vector<std::string>{"id", "direct_addresses", "relay_url"}));

  auto one = full_store();
  one.addrs.erase("bb22");
  one.suspect.clear();
  ASSERT_TRUE(peeraddrs::save_peer_addrs_to(one, file));
  EXPECT_EQ(read_file(file), golden("peeraddrs/none_flagged.json"));

  ASSERT_TRUE(peeraddrs::save_peer_addrs_to(peeraddrs::empty_peer_addr_store(), file));
  EXPECT_EQ(read_file(file), golden("peeraddrs/empty.json"));
}

TEST(PeerAddrs, LenientReading) {
  TempDir d;
  const auto file = d.path() / "peer-addrs.json";
  struct Case {
    std::string text;
    PeerAddrStore want;
  };
  PeerAddrStore only_bb;
  only_bb.addrs["bb22"] = parsed(R"({"id":"bb22"})");
  only_bb.suspect = {"bb22"};
  PeerAddrStore suspect_only;
  suspect_only.suspect = {"x"};
  const Case cases[] = {{"{}", {}},
                        {R"({"suspect":["x"],"colour":1})", suspect_only},
                        {golden("peeraddrs/none_flagged.json"), {{{"aa11", parsed(kAa)}}, {}}},
                        {golden("peeraddrs/array_form.json"), only_bb},
                        {R"({"addrs":{"bb22":{"id":"bb22"}},"suspect":["bb22","bb22"]})", only_bb}};
  for (const auto& c : cases) {
    write_file(file, c.text);
    emit::Capture quiet;
    EXPECT_EQ(peeraddrs::load_peer_addrs_from(file), c.want) << c.text;
    EXPECT_EQ(quiet.text(), "") << c.text;
  }
}

TEST(PeerAddrs, UnreadableDocumentLoadsEmptyAndIsKeptAside) {
  TempDir d;
  const auto file = d.path() / "peer-addrs.json";
  const std::string bad[] = {R"({"addrs":{},"addrs":{}})", R"({"addrs":[]})", R"({"suspect":"x"})",
                             R"({"suspect":[1]})", "{", "\xff"};
  for (const auto& text : bad) {
    write_file(file, text);
    emit::Capture notices;
    EXPECT_EQ(peeraddrs::load_peer_addrs_from(file), PeerAddrStore{}) << text;
    EXPECT_EQ(notices.lines().size(), 1u) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  }
  emit::Capture quiet;
  EXPECT_EQ(peeraddrs::load_peer_addrs_from(d.path() / "missing.json"), PeerAddrStore{});
  EXPECT_EQ(quiet.text(), "");
}

TEST(PeerAddrs, AddrNodeId) {
  EXPECT_EQ(peeraddrs::addr_node_id(parsed(kAa)), "aa11");
  EXPECT_EQ(peeraddrs::addr_node_id(parsed(R"({"id":7})")), std::nullopt);
  EXPECT_EQ(peeraddrs::addr_node_id(parsed(R"({"node":"aa11"})")), std::nullopt);
  EXPECT_EQ(peeraddrs::addr_node_id(parsed(R"(["aa11"])")), std::nullopt);
  EXPECT_EQ(peeraddrs::addr_node_id(parsed(R"("aa11")")), std::nullopt);
}

// A value that names another node (or none) never enters the book, and the
// refusal is one notice line; nothing is written.
TEST(PeerAddrs, RememberRefusesValueNotNamingItsKey) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {{R"({"relay_url":"r"})", "None"},
                        {R"({"id":"AA11"})", R"(Some("AA11"))"},
                        {R"({"id":11})", "None"},
                        {R"("aa11")", "None"},
                        {R"({"id":"a\"b\nc"})", R"(Some("a\"b\nc"))"}};
  TempDir d;
  const auto file = d.path() / "peer-addrs.json";
  for (const auto& c : cases) {
    PeerAddrStore s;
    s.addrs["aa11"] = parsed(kAa);
    s.suspect = {"aa11"};
    const auto before = s;
    emit::Capture notices;
    EXPECT_FALSE(peeraddrs::remember_addr(s, "aa11", parsed(c.value))) << c.value;
    EXPECT_EQ(s, before) << c.value;
    EXPECT_EQ(notices.lines(), (std::vector<std::string>{"PEERADDR_INVARIANT_REJECT:aa11: refused a mapping whose "
                                                         "address.id is " +
                                                         c.shown + " (outer key must equal address.id)"}))
        << c.value;
    EXPECT_TRUE(peeraddrs::remember_addr_at(file, "aa11", parsed(c.value)));
    EXPECT_FALSE(fs::exists(file)) << c.value;
  }
}

TEST(PeerAddrs, RememberSameValueOnlyClearsSuspicion) {
  PeerAddrStore s;
  EXPECT_TRUE(peeraddrs::remember_addr(s, "aa11", parsed(kAa)));
  EXPECT_FALSE(peeraddrs::remember_addr(s, "aa11", parsed(kAa)));
  EXPECT_TRUE(peeraddrs::mark_suspect(s, "aa11"));
  EXPECT_TRUE(peeraddrs::remember_addr(s, "aa11", parsed(kAa)));
  EXPECT_FALSE(peeraddrs::is_suspect(s, "aa11"));

  // Member order, at any depth, does not make a value new; the held one keeps
  // its order.
  const auto reordered =
      parsed(R"({"direct_addresses":["192.0.2.7:4433"],"relay_url":"https://relay.example/","id":"aa11"})");
  EXPECT_FALSE(peeraddrs::remember_addr(s, "aa11", reordered));
  EXPECT_EQ(keys_of(s.addrs.at("aa11")), (std::vector<std::string>{"id", "relay_url", "direct_addresses"}));

  // Array order and number kinds do count.
  EXPECT_TRUE(peeraddrs::remember_addr(s, "bb22", parsed(R"({"id":"bb22","p":[1,2],"n":{"x":1,"y":2}})")));
  EXPECT_FALSE(peeraddrs::remember_addr(s, "bb22", parsed(R"({"n":{"y":2,"x":1},"id":"bb22","p":[1,2]})")));
  EXPECT_TRUE(peeraddrs::remember_addr(s, "bb22", parsed(R"({"id":"bb22","p":[2,1],"n":{"x":1,"y":2}})")));
  EXPECT_TRUE(peeraddrs::remember_addr(s, "bb22", parsed(R"({"id":"bb22","p":[2.0,1],"n":{"x":1,"y":2}})")));
  EXPECT_EQ(s.addrs.at("bb22"), parsed(R"({"id":"bb22","p":[2.0,1],"n":{"x":1,"y":2}})"));
}

TEST(PeerAddrs, RememberAtWritesOnlyOnChange) {
  TempDir d;
  const auto file = d.path() / "identity" / "peer-addrs.json";
  ASSERT_TRUE(peeraddrs::remember_addr_at(file, "aa11", parsed(kAa)));
  EXPECT_EQ(read_file(file), golden("peeraddrs/none_flagged.json"));

  // A compact copy on disk shows whether the file was rewritten.
  const std::string compact = R"({"addrs":{"aa11":)" + std::string(kAa) + "}}";
  write_file(file, compact);
  ASSERT_TRUE(peeraddrs::remember_addr_at(file, "aa11", parsed(kAa)));
  EXPECT_EQ(read_file(file), compact);

  ASSERT_TRUE(peeraddrs::mark_suspect_at(file, "aa11"));
  EXPECT_EQ(peeraddrs::load_peer_addrs_from(file).suspect, std::set<std::string>{"aa11"});
  ASSERT_TRUE(peeraddrs::remember_addr_at(file, "aa11", parsed(kAa)));
  EXPECT_EQ(read_file(file), golden("peeraddrs/none_flagged.json"));
}

TEST(PeerAddrs, SuspectOnlyForStoredPeers) {
  TempDir d;
  const auto file = d.path() / "peer-addrs.json";
  PeerAddrStore s;
  EXPECT_FALSE(peeraddrs::mark_suspect(s, "aa11"));
  EXPECT_TRUE(s.suspect.empty());
  ASSERT_TRUE(peeraddrs::mark_suspect_at(file, "aa11"));
  EXPECT_FALSE(fs::exists(file));

  s.addrs["aa11"] = parsed(kAa);
  EXPECT_TRUE(peeraddrs::mark_suspect(s, "aa11"));
  EXPECT_FALSE(peeraddrs::mark_suspect(s, "aa11"));
  EXPECT_EQ(peeraddrs::usable_addr(s, "aa11"), std::nullopt);
  EXPECT_EQ(peeraddrs::stored_addr(s, "aa11"), parsed(kAa));
}

TEST(PeerAddrs, UsableAddrWithholdsRowNamingAnotherNode) {
  TempDir d;
  const auto file = d.path() / "peer-addrs.json";
  write_file(file, R"({"addrs":{"aa11":{"id":"bb22"},"cc33":{"port":1},"bb22":{"id":"bb22"}}})");
  const auto s = peeraddrs::load_peer_addrs_from(file);
  EXPECT_EQ(peeraddrs::stored_addr(s, "aa11"), parsed(R"({"id":"bb22"})"));
  EXPECT_EQ(peeraddrs::usable_addr(s, "aa11"), std::nullopt);
  EXPECT_EQ(peeraddrs::usable_addr(s, "cc33"), std::nullopt);
  EXPECT_EQ(peeraddrs::usable_addr(s, "bb22"), parsed(R"({"id":"bb22"})"));
  EXPECT_EQ(peeraddrs::usable_addr(s, "dd44"), std::nullopt);
}

TEST(PeerAddrs, ForgetAddr) {
  PeerAddrStore s = full_store();
  EXPECT_TRUE(peeraddrs::forget_addr(s, "aa11"));
  EXPECT_FALSE(s.addrs.contains("aa11"));
  EXPECT_FALSE(peeraddrs::is_suspect(s, "aa11"));
  s.suspect.insert("zz");  // a suspicion without a value, as a caller may leave one
  EXPECT_FALSE(peeraddrs::forget_addr(s, "zz"));
  EXPECT_FALSE(peeraddrs::is_suspect(s, "zz"));
}

TEST(PeerAddrs, UnparsableFileThenRememberLeavesOnlyTheNewRow) {
  TempDir d;
  const auto file = d.path() / "peer-addrs.json";
  write_file(file, R"({"addrs":{"bb22":)");
  emit::Capture notices;
  ASSERT_TRUE(peeraddrs::remember_addr_at(file, "aa11", parsed(kAa)));
  EXPECT_EQ(read_file(file), golden("peeraddrs/none_flagged.json"));
}

TEST(PeerAddrs, PathIsInTheHomesIdentityDir) {
  ScopedHome home;
  EXPECT_EQ(peeraddrs::peer_addrs_path(), home.path() / "identity" / "peer-addrs.json");
  ASSERT_TRUE(peeraddrs::remember_addr_at(peeraddrs::peer_addrs_path(), "aa11", parsed(kAa)));
  EXPECT_EQ(peeraddrs::usable_addr(peeraddrs::load_peer_addrs(), "aa11"), parsed(kAa));
}

// Writers at one path, each under the document's lock, lose no row.
TEST(PeerAddrs, ConcurrentRememberAtKeepsEveryRow) {
  TempDir d;
  const auto file = d.path() / "identity" / "peer-addrs.json";
  constexpr int kThreads = 4, kRows = 12;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_TRUE(peeraddrs::remember_addr_at(file, id, ordered_json{{"id", id}}));
          EXPECT_TRUE(peeraddrs::mark_suspect_at(file, id));
        }
      });
    }
  }
  const auto s = peeraddrs::load_peer_addrs_from(file);
  EXPECT_EQ(s.addrs.size(), static_cast<size_t>(kThreads * kRows));
  EXPECT_EQ(s.suspect.size(), static_cast<size_t>(kThreads * kRows));
}

}  // namespace
}  // namespace kiv::test

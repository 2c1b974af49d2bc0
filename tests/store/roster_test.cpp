// The roster: its document, the merge of peer rows, upserts and tombstones.
#include "store/node/roster.hpp"

#include <gtest/gtest.h>

#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using roster::MergeOutcome;
using roster::RosterEntry;
using roster::RosterStore;
using roster::Tombstone;

const std::string kDesk = "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11";
const std::string kLaptop = "bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22";

// The store held by tests/golden/roster/full.json; the address keeps its
// members in an order that is not sorted.
RosterStore full_store() {
  nlohmann::ordered_json address = nlohmann::ordered_json::object();
  address["id"] = kDesk;
  address["relay_url"] = "https://relay.example/";
  address["direct_addresses"] = {"192.0.2.7:4433", "[2001:db8::7]:4433"};
  RosterStore s;
  s.members.push_back({kDesk, "lab", "desk", "m-desk", address, "1766040000", UINT64_MAX});
  s.members.push_back({kLaptop, "lab", "laptop", "m-laptop", std::nullopt, "1766040001", 0});
  s.tombstones.push_back({kLaptop, "lab", "1766040002"});
  return s;
}

RosterEntry row(std::string subnet, std::string key, std::string label, std::uint64_t epoch) {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m-" + label, std::nullopt, "100", epoch};
}

std::vector<std::string> labels(const RosterStore& s) {
  std::vector<std::string> out;
  for (const auto& e : roster::roster_members_iter(s)) out.push_back(e.label);
  return out;
}

TEST(Roster, DocumentFormsMatchGolden) {
  TempDir d;
  const auto file = d.path() / "identity" / "roster.json";
  ASSERT_TRUE(roster::save_roster_to(full_store(), file));
  EXPECT_EQ(read_file(file), golden("roster/full.json"));
  EXPECT_EQ(roster::load_roster_from(file), full_store());

  ASSERT_TRUE(roster::save_roster_to(roster::empty_roster_store(), file));
  EXPECT_EQ(read_file(file), golden("roster/empty.json"));
}

TEST(Roster, AddressKeepsItsMemberOrderThroughLoadAndSave) {
  TempDir d;
  const auto file = d.path() / "roster.json";
  write_file(file, golden("roster/full.json"));
  auto s = roster::load_roster_from(file);
  ASSERT_EQ(s.members.size(), 2u);
  ASSERT_TRUE(s.members[0].address);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.members[0].address->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "relay_url", "direct_addresses"}));
  ASSERT_TRUE(roster::save_roster_to(s, file));
  EXPECT_EQ(read_file(file), golden("roster/full.json"));
}

TEST(Roster, ReadsArrayFormAndLenientKeys) {
  TempDir d;
  const auto file = d.path() / "roster.json";
  write_file(file, golden("roster/array_form.json"));
  RosterStore want;
  want.members.push_back({"cc33", "home", "tower", "m-tower", std::nullopt, "17", 4});
  want.tombstones.push_back({"cc33", "home", "18"});
  EXPECT_EQ(roster::load_roster_from(file), want);

  write_file(file, R"({"extra":1})");
  EXPECT_EQ(roster::load_roster_from(file), RosterStore{});
  write_file(file, R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1",)"
                   R"("lease_epoch":2,"colour":"red"}]})");
  auto s = roster::load_roster_from(file);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_TRUE(s.tombstones.empty());
}

TEST(Roster, NullAddressReadsAbsentAndIsSavedWithoutTheKey) {
  TempDir d;
  const auto file = d.path() / "roster.json";
  write_file(file, R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m",)"
                   R"("address":null,"last_seen":"1","lease_epoch":2}],"tombstones":[]})");
  auto s = roster::load_roster_from(file);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_FALSE(s.members[0].address);
  ASSERT_TRUE(roster::save_roster_to(s, file));
  EXPECT_EQ(read_file(file)->find("address"), std::string::npos);
}

TEST(Roster, UnreadableDocumentLoadsEmptyIsKeptAsideAndNextSaveEmptiesIt) {
  TempDir d;
  const auto file = d.path() / "roster.json";
  const std::string member_head = R"({"members":[{"pubkey_hex":"k","subnet":"s",)";
  const std::string bad[] = {
      member_head + R"("label":"l","machine_id":"m","last_seen":"1"}]})",                     // no lease_epoch
      member_head + R"("machine_id":"m","last_seen":"1","lease_epoch":1}]})",                 // no label
      member_head + R"("label":"l","last_seen":"1","lease_epoch":1}]})",                      // no machine_id
      member_head + R"("label":"l","machine_id":"m","lease_epoch":1}]})",                     // no last_seen
      member_head + R"("label":"l","machine_id":"m","last_seen":"1","lease_epoch":-1}]})",    // negative
      member_head + R"("label":"l","machine_id":"m","last_seen":"1","lease_epoch":18446744073709551616}]})",
      member_head + R"("label":"l","machine_id":"m","last_seen":1,"lease_epoch":1}]})",       // wrong type
      member_head + R"("label":"l","label":"l","machine_id":"m","last_seen":"1","lease_epoch":1}]})",
      R"({"tombstones":[{"pubkey_hex":"k","subnet":"s"}]})",                                  // no stamp
      R"({"members":[],"members":[]})",
      "{",
      "\xff"};
  for (const auto& text : bad) {
    write_file(file, text);
    emit::Capture notices;
    EXPECT_EQ(roster::load_roster_from(file), RosterStore{}) << text;
    EXPECT_EQ(notices.lines().size(), 1u) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  }
  write_file(file, bad[0]);
  {
    emit::Capture notices;
    ASSERT_TRUE(roster::save_roster_to(roster::load_roster_from(file), file));
  }
  EXPECT_EQ(read_file(file), golden("roster/empty.json"));
}

TEST(Roster, MissingFileLoadsEmptyAndFirstSaveMakesIdentityDir) {
  ScopedHome home;
  emit::Capture quiet;
  EXPECT_EQ(roster::load_roster(), roster::empty_roster_store());
  EXPECT_EQ(quiet.text(), "");
  RosterStore s;
  roster::upsert_member(s, "lab", kDesk, "desk", "m-desk", std::nullopt, "5", 1);
  ASSERT_TRUE(roster::save_roster(s));
  EXPECT_TRUE(fs::is_regular_file(home.path() / "identity" / "roster.json"));
  EXPECT_EQ(roster::load_roster(), s);
}

TEST(Roster, SaveFailureCarriesUnderlyingText) {
  TempDir d;
  write_file(d.path() / "blocker", "x");
  auto r = roster::save_roster_to(full_store(), d.path() / "blocker" / "roster.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("roster store io: ")) << r.error().text();
  EXPECT_GT(r.error().text().size(), std::string_view("roster store io: ").size());
}

// Regression: a row a peer sends never replaces the held row unless its lease
// epoch is strictly higher.
TEST(Roster, PeerRowNeverReplacesHeldRowAtEqualOrLowerEpoch) {
  struct Case {
    std::uint64_t received;
    MergeOutcome outcome;
    std::string label_after;
  };
  const Case cases[] = {{4, MergeOutcome::Unchanged, "held"},
                        {5, MergeOutcome::Unchanged, "held"},
                        {6, MergeOutcome::Updated, "peer"},
                        {UINT64_MAX, MergeOutcome::Updated, "peer"}};
  for (const auto& c : cases) {
    RosterStore s;
    s.members = {row("lab", "k1", "first", 1), row("lab", "k2", "held", 5), row("lab", "k3", "last", 1)};
    auto peer = row("lab", "k2", "peer", c.received);
    peer.address = nlohmann::ordered_json{{"id", "k2"}};
    EXPECT_EQ(roster::merge_member(s, peer), c.outcome) << c.received;
    EXPECT_EQ(labels(s), (std::vector<std::string>{"first", c.label_after, "last"})) << c.received;
    if (c.outcome == MergeOutcome::Updated) {
      EXPECT_EQ(s.members[1], peer);
    }
  }
}

TEST(Roster, MergeOfNewPairAppends) {
  RosterStore s;
  s.members = {row("lab", "k1", "a", 9)};
  EXPECT_EQ(roster::merge_member(s, row("lab", "K1", "upper", 1)), MergeOutcome::Inserted);
  EXPECT_EQ(roster::merge_member(s, row("LAB", "k1", "other-subnet", 1)), MergeOutcome::Inserted);
  EXPECT_EQ(labels(s), (std::vector<std::string>{"a", "upper", "other-subnet"}));
}

TEST(Roster, UpsertReplacesInPlaceWhateverTheEpoch) {
  RosterStore s;
  s.members = {row("lab", "k1", "a", 1), row("lab", "k2", "b", 50)};
  roster::upsert_member(s, "lab", "k2", "b2", "m-b2", nlohmann::ordered_json{{"id", "k2"}}, "200", 3);
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[1].label, "b2");
  EXPECT_EQ(s.members[1].lease_epoch, 3u);
  EXPECT_EQ(s.members[1].last_seen, "200");
  roster::upsert_member(s, "lab", "k3", "c", "m-c", std::nullopt, "1", 0);
  EXPECT_EQ(labels(s), (std::vector<std::string>{"a", "b2", "c"}));
}

TEST(Roster, FileWithTwoRowsForOnePairUsesTheFirst) {
  RosterStore s;
  s.members = {row("lab", "k1", "first", 1), row("lab", "k1", "second", 9)};
  EXPECT_EQ(roster::find_member(s, "lab", "k1")->label, "first");
  EXPECT_EQ(roster::merge_member(s, row("lab", "k1", "peer", 5)), MergeOutcome::Updated);
  EXPECT_EQ(labels(s), (std::vector<std::string>{"peer", "second"}));
}

TEST(Roster, TombstoneEndsLivenessButKeepsTheRow) {
  RosterStore s;
  roster::upsert_member(s, "lab", "k1", "desk", "m", std::nullopt, "1", 7);
  roster::upsert_member(s, "home", "k1", "desk", "m", std::nullopt, "1", 3);
  roster::add_tombstone(s, "lab", "k1", "100");
  roster::add_tombstone(s, "lab", "k1", "200");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0], (Tombstone{"k1", "lab", "100"}));

  EXPECT_NE(roster::find_member(s, "lab", "k1"), nullptr);
  EXPECT_EQ(std::ranges::distance(roster::members_in_subnet(s, "lab")), 1);
  EXPECT_TRUE(roster::is_tombstoned(s, "lab", "k1"));
  EXPECT_FALSE(roster::is_live_member(s, "lab", "k1"));
  EXPECT_TRUE(roster::is_live_member(s, "home", "k1"));
  EXPECT_TRUE(roster::any_member_matches(s, "k1"));
  EXPECT_EQ(roster::highest_lease_epoch(s, "k1"), 7u);  // the tombstoned row counts

  roster::add_tombstone(s, "home", "k1", "300");
  EXPECT_FALSE(roster::any_member_matches(s, "k1"));
  EXPECT_EQ(roster::highest_lease_epoch(s, "k1"), 7u);
  EXPECT_EQ(roster::highest_lease_epoch(s, "nobody"), 0u);
}

TEST(Roster, RemoveTombstoneTakesEveryCopyOfThePair) {
  RosterStore s;
  s.tombstones = {{"k1", "lab", "1"}, {"k2", "lab", "2"}, {"k1", "lab", "3"}, {"k1", "home", "4"}};
  EXPECT_TRUE(roster::remove_tombstone(s, "lab", "k1"));
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{"k2", "lab", "2"}, {"k1", "home", "4"}}));
  EXPECT_FALSE(roster::remove_tombstone(s, "lab", "k1"));
  EXPECT_FALSE(roster::remove_tombstone(s, "HOME", "k1"));
}

TEST(Roster, NamesAndKeysDifferingInCaseAreDifferent) {
  RosterStore s;
  roster::upsert_member(s, "Lab", "AB", "x", "m", std::nullopt, "1", 1);
  roster::add_tombstone(s, "lab", "AB", "1");
  EXPECT_EQ(roster::find_member(s, "lab", "AB"), nullptr);
  EXPECT_EQ(roster::find_member(s, "Lab", "ab"), nullptr);
  EXPECT_TRUE(roster::is_live_member(s, "Lab", "AB"));
  EXPECT_FALSE(roster::is_live_member(s, "lab", "AB"));
  EXPECT_FALSE(roster::any_member_matches(s, "ab"));
  EXPECT_EQ(roster::highest_lease_epoch(s, "ab"), 0u);
}

TEST(Roster, SubnetViewsKeepListOrder) {
  RosterStore s;
  s.members = {row("a", "k1", "one", 1), row("b", "k2", "two", 1), row("a", "k3", "three", 1)};
  s.tombstones = {{"k9", "b", "1"}, {"k8", "a", "2"}, {"k7", "a", "3"}};
  std::vector<std::string> seen;
  for (const auto& e : roster::members_in_subnet(s, "a")) seen.push_back(e.label);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));

  auto snap = roster::subnet_snapshot(s, "a");
  EXPECT_EQ(snap.members, (std::vector<RosterEntry>{s.members[0], s.members[2]}));
  EXPECT_EQ(snap.tombstones, (std::vector<Tombstone>{s.tombstones[1], s.tombstones[2]}));
  EXPECT_EQ(roster::subnet_snapshot(s, "none"), roster::SubnetSnapshot{});
}

}  // namespace
}  // namespace kiv::test

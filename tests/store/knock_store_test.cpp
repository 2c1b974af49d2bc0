// The knock document on disk, and a knock's whole life through it: a knock
// arrives, is answered, a code is minted and redeemed once, a second
// redemption is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "proto/emit.hpp"
#include "store/trust/knock.hpp"
#include "store/trust/knock_ops.hpp"
#include "support/support.hpp"

namespace kiv::knock {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kT0 = 1'700'000'000'000;
const std::string kSecret = "0123456789abcdef0123456789abcdef";

class KnockStoreFile : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_.path() / "identity" / "trust" / "knocks.json"; }
  void write(const std::string& text) {
    fs::create_directories(path().parent_path());
    test::write_file(path(), text);
  }
  std::string read() const { return test::read_file(path()).value_or("<missing>"); }
  KnockStore load() {
    auto s = load_knock_store_from(path());
    EXPECT_TRUE(s) << s.error().text();
    return s.value_or(KnockStore{});
  }

  test::TempDir tmp_;
};

TEST_F(KnockStoreFile, MissingAndEmpty) {
  EXPECT_EQ(load(), KnockStore{});
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_TRUE(save_knock_store_to(KnockStore{}, path()));
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(load(), KnockStore{});
}

TEST_F(KnockStoreFile, FailuresStayVisible) {
  for (const std::string& bad :
       {std::string(""), std::string("  \n"), std::string(R"({"knocks":[{"id":"k"}]})"),
        std::string(R"({"pre_auths":[{"key_id":"a","knock_id":"b","owner":"o","subject":"s"}]})"),
        std::string(
            R"({"knocks":[{"id":"k","knocker":"a","knocker_node":"n","target":"t","tier":"endpoint","created_ms":1,"expires_ms":2,"state":"lost"}]})")}) {
    write(bad);
    auto s = load_knock_store_from(path());
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().text().starts_with("knock inbox at " + path().string() + " could not be read ("));
    EXPECT_TRUE(s.error().text().ends_with(
        ") \u2014 pending knocks cannot be listed or answered until it is repaired"));
    EXPECT_FALSE(update_knock_store_at(path(), [](KnockStore&) { return true; }));
    EXPECT_EQ(read(), bad);
  }
}

TEST_F(KnockStoreFile, DefaultsAndOmissions) {
  write(R"({"codes":[{"code":"c","target":"t","tier":"node","created_ms":1,"expires_ms":2}],
            "knocks":[{"id":"k","knocker":"a","knocker_node":"n","target":"t","tier":"endpoint",
                       "created_ms":1,"expires_ms":2,"state":"pending","extra":true}],
            "pre_auths":[{"knock_id":"k","owner":"o","subject":"s","answerer_node":""}]})");
  auto s = load();
  ASSERT_EQ(s.codes.size(), 1u);
  EXPECT_EQ(s.knocks[0].provenance, KnockProvenance::HandshakeStamped);
  EXPECT_EQ(s.pre_auths[0].key_id, "k");
  EXPECT_TRUE(s.arrivals.empty());
  ASSERT_TRUE(save_knock_store_to(s, path()));
  EXPECT_EQ(read(), R"({
  "knocks": [
    {
      "id": "k",
      "knocker": "a",
      "knocker_node": "n",
      "target": "t",
      "tier": "endpoint",
      "created_ms": 1,
      "expires_ms": 2,
      "state": "pending",
      "provenance": "handshake-stamped"
    }
  ],
  "codes": [
    {
      "code": "c",
      "target": "t",
      "tier": "node",
      "created_ms": 1,
      "expires_ms": 2,
      "directionality": "one-way",
      "form": "legacy",
      "admit_node": false
    }
  ],
  "pre_auths": [
    {
      "kind": "knock",
      "key_id": "k",
      "side": "opens-own-side",
      "owner": "o",
      "subject": "s"
    }
  ]
})");
}

// The life of one knock and one code, each step saved and loaded again under
// the store's lock, as the verbs and feeds do it.
TEST_F(KnockStoreFile, KnockAndCodeLifeCycle) {
  emit::Capture notices;
  auto step = [&](const std::function<bool(KnockStore&)>& change) {
    auto r = update_knock_store_at(path(), change);
    ASSERT_TRUE(r) << r.error().text();
  };

  // A knock arrives from node N and is filed.
  step([](KnockStore& s) {
    expire_pending_knocks(s, kT0);
    if (!note_arrival(s, "nodeN", kT0, ARRIVAL_LIMIT)) return false;
    upsert_knock(s, new_knock("k1", "scout", "nodeN", "desk", TargetTier::Endpoint, {"MSG"}, false, false, kT0));
    return true;
  });
  EXPECT_EQ(filter_knocks(load(), "desk", false, kT0 + 1).size(), 1u);

  // Approved: answered with its directionality, stamped, no longer answerable.
  step([](KnockStore& s) {
    Knock* k = find_knock(s, "k1", kT0 + 10);
    if (!k) return false;
    k->state = KnockState::Approved;
    k->answered = Directionality::OneWay;
    return mark_knock_received(s, "k1", kT0 + 10);
  });
  auto s = load();
  EXPECT_EQ(s.knocks[0].state, KnockState::Approved);
  EXPECT_EQ(s.knocks[0].receipt_ms, kT0 + 10);
  EXPECT_EQ(find_knock(s, "k1", kT0 + 11), nullptr);

  // A second knock is denied.
  step([](KnockStore& s) {
    upsert_knock(s, new_knock("k2", "scout", "nodeN", "desk", TargetTier::Endpoint, {"WAKE"}, false, false, kT0 + 20));
    find_knock(s, "k2", kT0 + 21)->state = KnockState::Denied;
    return true;
  });
  EXPECT_EQ(load().knocks[1].state, KnockState::Denied);

  // A code is minted...
  step([](KnockStore& s) {
    KnockCode c;
    c.code = kSecret;
    c.target = "desk";
    c.surfaces = {"MSG", "DIGEST"};
    c.created_ms = kT0;
    c.expires_ms = kT0 + KNOCK_TTL_MS;
    if (!secret_is_well_formed(c)) return false;
    s.codes.push_back(c);
    return true;
  });

  // ...redeemed once...
  GrantPlan plan;
  step([&](KnockStore& s) {
    auto checked = check_knock_code(s, kSecret, "far", "nodeF", kT0 + 30, ARRIVAL_LIMIT);
    auto* ticket = std::get_if<RedeemTicket>(&checked);
    if (!ticket) return false;
    plan = grant_plan(s.codes[0], Redeemer{"far", "nodeF"});
    return mark_code_consumed(s, *ticket);
  });
  EXPECT_EQ(load().codes[0].consumed_by, "far");
  EXPECT_EQ(plan.rules.size(), 2u);

  // ...and a second redemption is refused (the attempt is still counted).
  std::optional<CodeRefusal> refusal;
  step([&](KnockStore& s) {
    auto checked = check_knock_code(s, kSecret, "other", "nodeG", kT0 + 40, ARRIVAL_LIMIT);
    refusal = std::get<CodeRefusal>(checked);
    return true;
  });
  EXPECT_EQ(refusal, CodeRefusal::AlreadyUsed);
  EXPECT_EQ(load().codes[0].consumed_by, "far");

  // Nothing of the secret reached a notice.
  EXPECT_EQ(notices.text().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace kiv::knock

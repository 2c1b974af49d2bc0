// Inbound admission around the chain: the engine-room inbound lock, the
// 15-minute reply allowance, the degraded store and how its owner hears of
// it, the verdict mapping and the recent-outbound ledger.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "proto/emit.hpp"
#include "store/trust/access.hpp"
#include "store/trust/access_admit.hpp"
#include "store/trust/access_write.hpp"
#include "store/node/nodeid.hpp"
#include "store/delivery/notif.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "store/node/subnet.hpp"
#include "support/support.hpp"

namespace kiv::access {
namespace {

namespace fs = std::filesystem;
using V = AdmissionVerdict;

const std::string kOwn(64, 'a');
const std::string kRemote(64, 'b');

class Admission : public ::testing::Test {
 protected:
  Admission() {
    node_.access_path = tmp_.path() / "trust" / "access.json";
    node_.recent_outbound_path = tmp_.path() / "trust" / "recent-outbound.json";
    node_.own_node_id = [] { return std::optional<std::string>(kOwn); };
    node_.engine_room_offline = [this] { return offline_; };
    node_.perch_dir = [this](std::string_view id) { return std::optional<fs::path>(tmp_.path() / "verodi" / id); };
    node_.live_subnets_of = [this](std::string_view node) {
      return node == kRemote ? subnets_ : std::vector<std::string>{};
    };
    fs::create_directories(node_.access_path.parent_path());
  }

  void store(const std::function<void(AccessStore&)>& change) {
    auto r = update_access_store_at(node_.access_path, [&](AccessStore& s) {
      change(s);
      return true;
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  V admit(std::string_view target, std::string_view from_node, std::string_view surface, bool reply = false,
          std::optional<std::string_view> ep = std::nullopt, std::optional<std::string_view> origin = std::nullopt) {
    return admit_inbound_in(node_, target, from_node, surface, reply, ep, origin);
  }
  bool reply_to(std::string_view target, std::string_view node, std::uint64_t now) {
    return sent_to_recently_at(node_.recent_outbound_path, target, node, now);
  }

  test::TempDir tmp_;
  NodeContext node_;
  bool offline_ = false;
  std::vector<std::string> subnets_;
};

AccessRule rule(SubjectKind kind, std::string v, RuleDecision d) {
  return {{kind, std::move(v)}, {}, OriginQualifier::Any, Provenance::Manual, d};
}

TEST_F(Admission, MsgIsOpenByDefault) {
  emit::Capture notices;
  EXPECT_EQ(admit("desk", kRemote, "MSG"), V::AdmittedByPosture);
  EXPECT_EQ(admit("desk", kOwn, "MSG", false, "scout"), V::AdmittedLocal);
  ASSERT_EQ(notices.lines().size(), 1u);  // the baseline was minted, nothing refused
  EXPECT_TRUE(notices.lines()[0].starts_with("ACCESS_STORE_MINTED"));
}

TEST_F(Admission, VerdictsByTier) {
  store([](AccessStore& s) {
    close_unset_endpoint_posture(s, "desk");
    ensure_endpoint_acl(s, "desk").rules = {rule(SubjectKind::SenderEndpoint, "spy", RuleDecision::Deny),
                                            rule(SubjectKind::Node, kRemote, RuleDecision::Allow)};
    ensure_endpoint_acl(s, "lab-desk").rules = {rule(SubjectKind::SubnetWildcard, "lab", RuleDecision::Allow)};
    close_unset_endpoint_posture(s, "lab-desk");
    close_unset_endpoint_posture(s, "shut");
    set_captured_subnet_all_mode(s, "lab", Mode::Open);
  });
  subnets_ = {"lab"};
  struct Case {
    std::string target, node, surface;
    std::optional<std::string> ep;
    V verdict;
  };
  const std::vector<Case> cases{
      {"desk", kRemote, "WAKE", std::nullopt, V::AdmittedByRule},
      {"desk", kOwn, "MSG", "spy", V::Refused},
      {"desk", kOwn, "MSG", "friend", V::AdmittedLocal},
      {"lab-desk", kRemote, "MSG", std::nullopt, V::AdmittedBySubnetRule},
      {"shut", kRemote, "MSG", std::nullopt, V::Refused},
      {"shut", kRemote, "DISCOVER", std::nullopt, V::AdmittedByPosture},
      {"open", kRemote, "FORK", std::nullopt, V::AdmittedByPosture},  // captured open mode for lab
      {"open", std::string(64, 'c'), "FORK", std::nullopt, V::AdmittedByPosture},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(c.target, c.node, c.surface, false, c.ep), c.verdict) << c.target << " " << c.surface;

  emit::Capture notices;
  EXPECT_EQ(admit("desk", kOwn, "MSG", false, "spy"), V::Refused);
  EXPECT_EQ(admit("shut", kRemote, "MSG"), V::Refused);
  EXPECT_EQ(notices.lines(), (std::vector<std::string>{
                                 "ACCESS_REFUSED MSG to desk from " + kOwn + " (tier EndpointRule(SenderEndpoint { id: \"spy\" }))",
                                 "ACCESS_REFUSED MSG to shut from " + kRemote + " (tier EndpointMode)"}));
}

TEST_F(Admission, EngineRoomInboundLock) {
  fs::create_directories(tmp_.path() / "verodi" / "engine-room");
  fs::create_directory_symlink(tmp_.path() / "verodi" / "engine-room", tmp_.path() / "verodi" / "er-alias");
  emit::Capture notices;
  EXPECT_EQ(admit("engine-room", kRemote, "MSG"), V::Refused);
  EXPECT_EQ(admit("er-alias", kOwn, "MSG", false, "scout"), V::Refused);
  EXPECT_EQ(admit("engine-room", kRemote, "RC_VIEW"), V::AdmittedByPosture);
  EXPECT_EQ(admit("engine-room", kRemote, "MSG", true), V::AdmittedReply);
  offline_ = true;
  EXPECT_EQ(admit("engine-room", kRemote, "MSG", true), V::Refused);
  EXPECT_EQ(admit("engine-room", kRemote, "RC_ATTACH"), V::AdmittedByPosture);
  EXPECT_EQ(admit("engine-room", kRemote, "rc_attach"), V::Refused);  // the terminal gate compares exactly
  const auto lines = notices.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ENGINE_ROOM_INBOUND_LOCKED refusing MSG from " + kRemote +
                          ": the engine room answers only replies to its own outbound.");
  EXPECT_EQ(lines[1], "ENGINE_ROOM_INBOUND_LOCKED refusing MSG from scout on this node: the engine room answers only "
                      "replies to its own outbound.");
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("ENGINE_ROOM_OFFLINE refusing MSG from " + kRemote +
                                                  ": no controller is attached"));
}

TEST_F(Admission, ReplyAllowanceOpensAClosedEndpointFor15Minutes) {
  store([](AccessStore& s) { close_unset_endpoint_posture(s, "desk"); });
  const std::uint64_t sent = 1'700'000'000'000;
  note_recent_outbound_at(node_.recent_outbound_path, "desk", kRemote, sent);
  EXPECT_TRUE(reply_to("desk", kRemote, sent + kReplyWindowMs));
  EXPECT_EQ(admit("desk", kRemote, "MSG", reply_to("desk", kRemote, sent + kReplyWindowMs)), V::AdmittedReply);
  EXPECT_FALSE(reply_to("desk", kRemote, sent + kReplyWindowMs + 1));
  EXPECT_EQ(admit("desk", kRemote, "MSG", reply_to("desk", kRemote, sent + kReplyWindowMs + 1)), V::Refused);
}

TEST_F(Admission, CorruptStoreNeverOpensTheDoor) {
  test::write_file(node_.access_path, "{\"version\": ");
  emit::Capture notices;
  EXPECT_EQ(admit("desk", kRemote, "MSG"), V::Refused);
  EXPECT_EQ(admit("desk", kRemote, "MSG", true), V::AdmittedReply);
  EXPECT_EQ(admit("desk", kOwn, "MSG", false, "scout"), V::AdmittedLocal);
  const auto lines = notices.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("ACCESS_STORE_DEGRADED refusing MSG to desk from " + kRemote +
                                   ": access store unreadable at " + node_.access_path.string() + ": "));
  EXPECT_TRUE(lines[0].ends_with("replies to this endpoint's own outbound still pass"));
  EXPECT_TRUE(lines[1].starts_with("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to desk: access store unreadable at "));
  EXPECT_EQ(test::read_file(node_.access_path), "{\"version\": ");
}

// Regression: a document of the wrong type read as an empty store, which let
// every remote sender in. It is a damaged store: remote senders are refused,
// local ones admitted with the degraded line.
TEST_F(Admission, WrongTypeStoreRefusesEveryRemoteSender) {
  store([](AccessStore& s) { ensure_endpoint_acl(s, "desk").modes.all = Mode::Open; });
  for (const std::string bad : {"[]", "42", "\"x\"", "null", "{\"endpoints\": ["}) {
    SCOPED_TRACE(bad);
    test::write_file(node_.access_path, bad);
    emit::Capture notices;
    EXPECT_EQ(admit("desk", kRemote, "MSG"), V::Refused);
    EXPECT_EQ(admit("desk", kRemote, "XFER"), V::Refused);
    EXPECT_EQ(admit("desk", kOwn, "MSG", false, "scout"), V::AdmittedLocal);
    const auto lines = notices.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("ACCESS_STORE_DEGRADED refusing MSG to desk from " + kRemote + ": "));
    EXPECT_TRUE(lines[1].starts_with("ACCESS_STORE_DEGRADED refusing XFER to desk from " + kRemote + ": "));
    EXPECT_TRUE(lines[2].starts_with("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to desk: access store unreadable at "));
    EXPECT_EQ(test::read_file(node_.access_path), bad);
  }
}

// The owner hears of a store that cannot be read once per episode, with the
// line that the first delivery met; a new error is a new episode, and a store
// that reads again ends one.
TEST_F(Admission, DegradedStoreIsToldToTheOwnerOncePerEpisode) {
  std::vector<std::string> told;
  node_.tell_owner = [&](std::string_view line) { told.emplace_back(line); };
  emit::Capture notices;
  test::write_file(node_.access_path, "[]");
  EXPECT_EQ(admit("desk", kOwn, "MSG", false, "scout"), V::AdmittedLocal);
  EXPECT_EQ(admit("desk", kOwn, "MSG", false, "scout"), V::AdmittedLocal);
  EXPECT_EQ(admit("desk", kRemote, "MSG"), V::Refused);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], notices.lines()[0]);
  EXPECT_TRUE(told[0].starts_with("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to desk: "));
  EXPECT_EQ(notices.lines().size(), 3u);  // the caller still gets its line every time

  test::write_file(node_.access_path, "42");  // another damage: another episode
  EXPECT_EQ(admit("desk", kRemote, "WAKE"), V::Refused);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].starts_with("ACCESS_STORE_DEGRADED refusing WAKE to desk from " + kRemote + ": "));

  test::write_file(node_.access_path, "{}");  // repaired
  EXPECT_EQ(admit("desk", kRemote, "MSG"), V::AdmittedByPosture);
  test::write_file(node_.access_path, "42");  // the same damage again is a new episode
  EXPECT_EQ(admit("desk", kRemote, "MSG"), V::Refused);
  EXPECT_EQ(told.size(), 3u);
}

TEST_F(Admission, WithoutANodeKeyOnlyTheEmptyNodeIsLocal) {
  node_.own_node_id = [] { return std::optional<std::string>(); };
  store([](AccessStore& s) { close_unset_endpoint_posture(s, "desk"); });
  EXPECT_EQ(admit("desk", "", "MSG"), V::AdmittedLocal);
  EXPECT_EQ(admit("desk", kOwn, "MSG"), V::Refused);
}

TEST_F(Admission, LocalSendsNoteOutboundAndOpenReplies) {
  store([](AccessStore& s) { close_unset_endpoint_posture(s, "a"); });
  EXPECT_EQ(admit_and_note_outbound_in(node_, "b", "MSG", "a"), V::AdmittedLocal);
  const auto now = now_ms();
  EXPECT_TRUE(reply_to("a", kOwn, now));
  EXPECT_EQ(admit_and_note_outbound_in(node_, "a", "MSG", "c"), V::AdmittedReply);
  // No sender endpoint: admitted, nothing recorded.
  fs::remove(node_.recent_outbound_path);
  EXPECT_EQ(admit_and_note_outbound_in(node_, "b", "MSG", std::nullopt), V::AdmittedLocal);
  EXPECT_FALSE(fs::exists(node_.recent_outbound_path));
}

TEST_F(Admission, LocalSendOpensTheEngineRoomLockForItsReplies) {
  EXPECT_EQ(admit_and_note_outbound_in(node_, "engine-room", "MSG", "scout"), V::Refused);
  EXPECT_EQ(admit_and_note_outbound_in(node_, "scout", "MSG", "engine-room"), V::AdmittedLocal);
  EXPECT_EQ(admit_and_note_outbound_in(node_, "engine-room", "MSG", "scout"), V::AdmittedReply);
}

TEST(RecentOutbound, Rows) {
  RecentOutbound doc;
  const std::uint64_t t = 1'700'000'000'000;
  note_outbound_row(doc, "a", "n", t, kReplyWindowMs);
  note_outbound_row(doc, "a", "n", t + 5, kReplyWindowMs);
  ASSERT_EQ(doc.rows.size(), 1u);
  EXPECT_EQ(doc.rows[0].ts_ms, t + 5);
  for (std::uint64_t i = 0; i < kMaxOutboundRows; ++i)
    note_outbound_row(doc, "e" + std::to_string(i), "n", t + 10 + i, kReplyWindowMs);
  ASSERT_EQ(doc.rows.size(), kMaxOutboundRows);
  EXPECT_FALSE(recent_outbound_matches(doc, "a", "n", t + 600, kReplyWindowMs));  // the oldest went
  EXPECT_TRUE(recent_outbound_matches(doc, "e0", "n", t, kReplyWindowMs));       // a future row is age 0
  note_outbound_row(doc, "late", "n", t + 10 * kReplyWindowMs, kReplyWindowMs);
  EXPECT_EQ(doc.rows.size(), 1u);
}

TEST(RecentOutbound, Document) {
  test::TempDir tmp;
  const auto path = tmp.path() / "trust" / "recent-outbound.json";
  note_recent_outbound_at(path, "a", "n", 7);
  EXPECT_EQ(test::read_file(path), R"({"rows":[{"endpoint":"a","node":"n","ts_ms":7}]})");
  test::write_file(path, "garbage");
  emit::Capture notices;
  EXPECT_TRUE(load_recent_outbound_from(path).rows.empty());
  EXPECT_EQ(notices.lines().size(), 1u);
  EXPECT_FALSE(fs::exists(path));
}

// The node-bound calls read this process's home.
TEST(AdmissionAtHome, SendVerbPath) {
  test::TempDir home;
  const char* old = std::getenv("KIV_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KIV_HOME", home.path().c_str(), 1);
  EXPECT_FALSE(existing_node_id());
  auto key = nodeid::load_node_key();
  ASSERT_TRUE(key);
  const auto own = existing_node_id();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 64u);
  {
    emit::Capture notices;
    EXPECT_EQ(admit_and_note_outbound("desk", "MSG", "scout"), V::AdmittedLocal);
    EXPECT_TRUE(sent_to_recently("scout", *own, now_ms()));
    EXPECT_EQ(admit_inbound_plain("desk", kRemote, "XFER", false), V::AdmittedByPosture);
    EXPECT_TRUE(fs::exists(home.path() / "identity" / "trust" / "access.json"));
  }
  if (saved) ::setenv("KIV_HOME", saved->c_str(), 1);
  else ::unsetenv("KIV_HOME");
}

// Regression: the subnet document was read into a temporary that ended
// before the loop over its subnets, so a remote sender on a node with subnets
// was judged from freed memory.
TEST(AdmissionAtHome, RemoteSenderIsJudgedByItsLiveSubnets) {
  test::ScopedHome home;
  ASSERT_TRUE(nodeid::load_node_key());
  ASSERT_TRUE(subnet::save_subnet_store(subnet::SubnetStore{{subnet::SubnetRecord{.name = "den"},
                                                             subnet::SubnetRecord{.name = "lab"}}}));
  test::write_file(perch::roster_path(), R"({"members":[{"pubkey_hex":")" + kRemote +
                                             R"(","subnet":"lab","label":"n","machine_id":"m","last_seen":"1",)"
                                             R"("lease_epoch":1}],"tombstones":[]})");
  ASSERT_TRUE(update_access_store([](AccessStore& s) {
    ensure_endpoint_acl(s, "desk").rules = {{{SubjectKind::SubnetWildcard, "lab"}, {}, OriginQualifier::Any,
                                             Provenance::Manual, RuleDecision::Allow}};
    close_unset_endpoint_posture(s, "desk");
    return true;
  }));
  emit::Capture notices;
  EXPECT_EQ(admit_inbound_plain("desk", kRemote, "MSG", false), V::AdmittedBySubnetRule);
  EXPECT_EQ(admit_inbound_plain("desk", std::string(64, 'c'), "MSG", false), V::Refused);
}

// The node-bound owner notice: the daemon's log and a node notification in
// every subnet, once for a run of deliveries under a damaged store.
TEST(AdmissionAtHome, DegradedStoreReachesTheDaemonLogAndTheNotifications) {
  test::ScopedHome home;
  ASSERT_TRUE(nodeid::load_node_key());
  ASSERT_TRUE(subnet::save_subnet_store(subnet::SubnetStore{{subnet::SubnetRecord{.name = "lab"},
                                                             subnet::SubnetRecord{.name = "den"}}}));
  fs::create_directories(perch::trust_dir());
  test::write_file(perch::access_path(), "[]");
  std::vector<std::string> lines;
  {
    emit::Capture notices;
    EXPECT_EQ(admit_and_note_outbound("desk", "MSG", "scout"), V::AdmittedLocal);
    EXPECT_EQ(admit_and_note_outbound("desk", "MSG", "scout"), V::AdmittedLocal);
    EXPECT_EQ(admit_inbound_plain("desk", kRemote, "XFER", false), V::Refused);
    lines = notices.lines();
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to desk: access store unreadable at " +
                                   perch::access_path().string() + ": "));
  EXPECT_EQ(test::read_file(home.path() / "logs" / "daemon.stderr.log"), lines[0] + "\n");

  auto db = notif::open_notifs();
  ASSERT_TRUE(db);
  for (const char* name : {"lab", "den"}) {
    auto rows = notif::list_for_subnet(db->get(), name);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << name;
    const auto& row = rows->front();
    EXPECT_EQ(row.body, lines[0]);
    EXPECT_EQ(row.kind, "access-store-degraded");
    EXPECT_EQ(row.scope, notif::NotifScope::Node);
    EXPECT_FALSE(row.dismissed);
  }
}

}  // namespace
}  // namespace kiv::access

#include "cli/selfres.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "msg/msg_fixture.hpp"
#include "store/delivery/registry.hpp"
#include "support/support.hpp"

namespace kiv::selfres {
namespace {

using test::ScopedEnv;

// A home with every identity variable cleared.
struct SelfHome : test::MsgHome {
  ScopedEnv agent{"KIV_AGENT_ID", std::nullopt};
  ScopedEnv endpoint{"KIV_ENDPOINT_ID", std::nullopt};

  void perch_with(std::string_view id, std::string session, std::uint32_t pid,
                  std::optional<std::uint32_t> parent = std::nullopt) const {
    auto dir = perch(id);
    std::filesystem::create_directories(dir);
    auto rec = info::new_info_json(std::string(id), "0", pid, std::move(session), "agent");
    rec.parent_pid = parent;
    ASSERT_TRUE(info::update_info_locked(dir, rec));
  }
};

std::uint32_t parent() { return static_cast<std::uint32_t>(::getppid()); }

TEST(SelfResolution, SessionIdFindsANestedCompanion) {
  SelfHome h;
  h.perch_with("a", "s-a", test::dead_pid());
  h.perch_with("a-psyche", "s-psy", test::dead_pid());
  ScopedEnv sid("DAZ_SESSION_ID", "s-psy");
  EXPECT_EQ(resolve_self_perch(), "a-psyche");
}

TEST(SelfResolution, UnmatchedSessionFallsToTheAgentVariableAsGiven) {
  SelfHome h;
  ScopedEnv sid("DAZ_SESSION_ID", "nobody-has-this");
  ScopedEnv agent("KIV_AGENT_ID", "ghost");
  EXPECT_EQ(resolve_self_perch(), "ghost");
}

TEST(SelfResolution, BlankSessionIsComparedAsItStands) {
  SelfHome h;
  h.perch_with("a", " ", test::dead_pid());
  h.perch_with("b", "other", test::dead_pid());
  ScopedEnv empty("DAZ_SESSION_ID", "");
  ScopedEnv endpoint("KIV_ENDPOINT_ID", "b");
  EXPECT_EQ(resolve_self_perch(), "b");  // empty counts as absent
  ScopedEnv space("DAZ_SESSION_ID", " ");
  EXPECT_EQ(resolve_self_perch(), "a");
}

TEST(SelfResolution, EndpointVariableNeedsARecordWorkersIncluded) {
  SelfHome h;
  h.perch_with("base", "s", test::dead_pid());
  h.perch_with("base-w2", "s2", test::dead_pid());
  ScopedEnv endpoint("KIV_ENDPOINT_ID", "base-w2");
  EXPECT_EQ(resolve_self_perch(), "base-w2");
  ScopedEnv missing("KIV_ENDPOINT_ID", "missing");
  EXPECT_EQ(resolve_self_perch(), std::nullopt);
}

TEST(SelfResolution, AncestryFindsThePerchOwningOurParent) {
  SelfHome h;
  h.perch_with("mine", "s", parent());
  h.perch_with("dead", "s2", test::dead_pid());
  h.perch_with("self", "s3", static_cast<std::uint32_t>(::getpid()));  // ourselves: not an ancestor
  EXPECT_EQ(resolve_by_ancestry(), "mine");
}

// The agents registry lies in the perch root beside the perches: a plain
// file is no perch and is passed over, while a linked perch is read.
TEST(SelfResolution, AncestryPassesOverPlainFilesAndFollowsLinkedPerches) {
  SelfHome h;
  ASSERT_TRUE(registry::register_agent("x", "127.0.0.1:1", parent(), h.root()));
  test::TempDir elsewhere;
  const auto linked = elsewhere.path() / "linked";
  std::filesystem::create_directories(linked);
  ASSERT_TRUE(info::update_info_locked(linked, info::new_info_json("linked", "0", parent(), "s", "agent")));
  std::filesystem::create_directory_symlink(linked, h.root() / "linked");
  EXPECT_EQ(resolve_by_ancestry(), "linked");
}

TEST(SelfResolution, RecordedParentPidAlsoOwns) {
  SelfHome h;
  h.perch_with("via-parent", "s", test::dead_pid(), parent());
  EXPECT_EQ(resolve_self_perch(), "via-parent");
}

TEST(AncestorMatch, NearestOwnedAncestorWins) {
  std::vector<proc::Pid> chain{10, 20, 30};
  std::vector<OwnerEntry> owners{{"far", 30}, {"near", 20}, {"near", 20}};
  EXPECT_EQ(match_ancestor_owner(chain, owners), "near");
  EXPECT_EQ(match_ancestor_owner(chain, std::vector<OwnerEntry>{}), std::nullopt);
}

TEST(AncestorMatch, TwoClaimantsOfOneAncestorGiveNone) {
  std::vector<proc::Pid> chain{10, 20};
  std::vector<OwnerEntry> owners{{"x", 10}, {"y", 10}, {"z", 20}};
  EXPECT_EQ(match_ancestor_owner(chain, owners), std::nullopt);
}

TEST(AncestorMatch, AmbiguityNoticeText) {
  std::vector<std::string> ids{"x", "y"};
  EXPECT_EQ(ambiguous_owner_text(42, ids),
            "SELF_DETECT_AMBIGUOUS:42: endpoints x, y all record process 42 as their owner, so this session cannot "
            "tell which one it is and will not guess. Messages carry the id you pass to --from. Bind each endpoint "
            "from its own session to make the sender resolvable.");
}

TEST(PerchScan, RowsSortedByteWiseWithCorruptOnesAndNoStrays) {
  SelfHome h;
  h.perch_with("b", "s", test::dead_pid());
  h.perch_with("B", "s", test::dead_pid());
  std::filesystem::create_directories(h.perch("broken"));
  test::write_file(h.perch("broken") / "info.json", "{not json");
  std::filesystem::create_directories(h.perch("empty"));
  test::write_file(h.root() / "plain-file", "");
  ASSERT_TRUE(registry::register_agent("b", "127.0.0.1:9", static_cast<std::uint32_t>(::getpid()), h.root()));
  auto rows = scan_local_perches();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "B");
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[1].address, "127.0.0.1:9");
  EXPECT_EQ(rows[2], (LocalPerch{.id = "broken", .state = "corrupt"}));
}

TEST(PerchScan, MissingRootIsEmpty) {
  SelfHome h;
  EXPECT_TRUE(scan_local_perches().empty());
}

TEST(NodeIdentity, IfPresentNeverMintsAKey) {
  SelfHome h;
  EXPECT_EQ(node_identity_if_present(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(perch::node_key_path()));
  auto minted = local_node_id();
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->size(), 64u);
  EXPECT_EQ(node_identity_if_present(), minted);
}

TEST(IdEq, AbsentAndCaseMatter) {
  EXPECT_TRUE(id_eq(std::nullopt, std::nullopt));
  EXPECT_FALSE(id_eq(std::nullopt, "a"));
  EXPECT_FALSE(id_eq("Abc", "abc"));
}

TEST(InheritedSession, HintsNameTheWayOut) {
  EXPECT_EQ(refuse_inherited_session_env(InheritedVariable{"KIV_AGENT_ID"}),
            "if you are a human whose shell inherited this, clear it and re-run: unset KIV_AGENT_ID");
  EXPECT_EQ(refuse_inherited_session_env(InheritedAncestry{"s1"}),
            "run this from a terminal of your own — a shell that is not descended from an agent's hosted session");
}

}  // namespace
}  // namespace kiv::selfres

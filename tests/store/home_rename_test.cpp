// Home subnet assignment and endpoint rename over real perch trees.
#include <gtest/gtest.h>

#include "store/node/home.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/endpoint/rename.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

subnet::SubnetStore store_of(std::vector<std::string> names) {
  subnet::SubnetStore s;
  for (auto& n : names) s.subnets.push_back(subnet::SubnetRecord{.name = n, .created = "0"});
  return s;
}

// Writes a record for `id` at `dir` (status given, or none).
void make_record(const fs::path& dir, const std::string& id, std::optional<std::string> status,
                 std::optional<std::string> home = std::nullopt) {
  fs::create_directories(dir);
  auto r = info::new_info_json(id, "0", 1, "", "live_agent");
  r.status = std::move(status);
  r.home_subnet = std::move(home);
  ASSERT_TRUE(info::update_info_locked(dir, r));
}

TEST(HomeSubnet, Picking) {
  EXPECT_EQ(home::pick_home_subnet(store_of({}), std::nullopt), std::nullopt);
  EXPECT_EQ(home::pick_home_subnet(store_of({"lab"}), std::nullopt), "lab");
  auto amb = home::pick_home_subnet(store_of({"lab", "ops"}), std::nullopt);
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().text(),
            "this node holds 2 subnets (lab, ops) \xE2\x80\x94 pass --subnet <name> (home is assigned at creation, no "
            "guessing)");
  EXPECT_EQ(home::pick_home_subnet(store_of({"lab", "ops"}), "ops"), "ops");
  auto nm = home::pick_home_subnet(store_of({"lab"}), "Lab");
  ASSERT_FALSE(nm);
  EXPECT_EQ(nm.error().text(), "not a member of subnet 'Lab' \xE2\x80\x94 cannot home an endpoint there");
}

TEST(HomeSubnet, SettlingANewRecord) {
  visibility::VisibilityStore vis;
  auto rec = info::new_info_json("x", "0", 1, "", "live_agent");
  EXPECT_EQ(home::settle_new_record(rec, std::nullopt, store_of({}), vis, std::nullopt, "term"), false);
  EXPECT_EQ(rec.home_subnet, std::nullopt);
  EXPECT_EQ(rec.adapter, "term");

  EXPECT_EQ(home::settle_new_record(rec, std::nullopt, store_of({"lab"}), vis, std::nullopt, std::nullopt), true);
  EXPECT_EQ(rec.home_subnet, "lab");
  EXPECT_EQ(rec.adapter, std::nullopt);
  EXPECT_EQ(vis.sync_subnets["x"], std::vector<std::string>{"lab"});

  auto fresh = info::new_info_json("y", "0", 1, "", "live_agent");
  auto err = home::settle_new_record(fresh, std::nullopt, store_of({"lab", "ops"}), vis, std::nullopt, std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, home::HomeSubnetError::Kind::Ambiguous);
  EXPECT_FALSE(home::settle_new_record(fresh, std::nullopt, store_of({"lab"}), vis, "nope", std::nullopt));

  // A previous record without a home: a request for an unknown subnet is ignored.
  auto prev = info::new_info_json("y", "0", 1, "", "live_agent");
  prev.resources = "blurb";
  prev.auto_suspend_after_ms = 60000;
  prev.adapter = "old";
  EXPECT_EQ(home::settle_new_record(fresh, prev, store_of({"lab"}), vis, "nope", std::nullopt), false);
  EXPECT_EQ(fresh.resources, "blurb");
  EXPECT_EQ(fresh.auto_suspend_after_ms, 60000u);
  EXPECT_EQ(fresh.adapter, "old");
  EXPECT_EQ(fresh.home_subnet, std::nullopt);

  // A home once assigned is kept, whatever is asked for.
  prev.home_subnet = "lab";
  EXPECT_EQ(home::settle_new_record(fresh, prev, store_of({"lab", "ops"}), vis, "ops", "new"), false);
  EXPECT_EQ(fresh.home_subnet, "lab");
  EXPECT_EQ(fresh.adapter, "new");

  // An existing sync entry stays as it is.
  vis.sync_subnets["z"] = {"ops"};
  home::insert_first_member(vis.sync_subnets, "z", "lab");
  EXPECT_EQ(vis.sync_subnets["z"], std::vector<std::string>{"ops"});
}

TEST(HomeSubnet, WorkersInheritTheirParentsHome) {
  TempDir d;
  const fs::path root = d.path();
  make_record(root / "x", "x", "online", "lab");
  make_record(root / "x-psyche", "x-psyche", "online", "wrong-place");  // not where a companion lives
  make_record(root / "x/nested/x-psyche", "x-psyche", "online", "psy");
  EXPECT_EQ(home::resolve_subnet_for("x-w1", std::nullopt, root), "lab");
  EXPECT_EQ(home::resolve_subnet_for("x-psyche", std::nullopt, root), "lab");
  EXPECT_EQ(home::resolve_subnet_for("x-psyche-w2", std::nullopt, root), "psy");
  EXPECT_EQ(home::resolve_subnet_for("x", std::nullopt, root), std::nullopt);
  EXPECT_EQ(home::resolve_subnet_for("x-w1", "ops", root), "ops");
  EXPECT_EQ(home::parent_home_subnet("q-w1", root), std::nullopt);
}

TEST(HomeSubnet, AdoptingUnhomedEndpoints) {
  TempDir d;
  const fs::path root = d.path();
  make_record(root / "a", "a", "online");
  make_record(root / "b", "b", "online", "ops");
  fs::create_directories(root / "c");  // no record
  write_file(root / "c" / "info.json", "{torn");
  make_record(root / "d", "d", "offline");
  visibility::VisibilityStore vis;
  EXPECT_TRUE(home::adopt_unhomed_endpoints(root, store_of({"lab", "ops"}).subnets, vis).empty());
  EXPECT_TRUE(home::adopt_unhomed_endpoints(root, store_of({}).subnets, vis).empty());
  auto adopted = home::adopt_unhomed_endpoints(root, store_of({"lab"}).subnets, vis);
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(info::read_info_json(root / "a")->home_subnet, "lab");
  EXPECT_EQ(info::read_info_json(root / "b")->home_subnet, "ops");
  EXPECT_EQ(vis.sync_subnets.size(), 2u);
  EXPECT_TRUE(home::adopt_unhomed_endpoints(root, store_of({"lab"}).subnets, vis).empty());
}

TEST(Rename, MovesThePerchAndItsNestedChildren) {
  TempDir d;
  const fs::path root = d.path();
  make_record(root / "x", "x", "offline");
  make_record(root / "x/nested/x-psyche", "x-psyche", "offline");
  make_record(root / "x/nested/x-w2", "x-w2", "offline");
  fs::create_directories(root / "x/nested/x");      // no suffix
  fs::create_directories(root / "x/nested/xy-w1");  // no '-' after the id
  write_file(root / "x/nested/x-w9", "a file");
  write_file(root / "x/spool.db", "spool");

  auto r = rename::rename_perch(root, "x", "y");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{"y", "y-psyche", "y-w2"}));
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_EQ(read_file(root / "y/spool.db"), "spool");
  EXPECT_EQ(info::read_info_json(root / "y")->id, "y");
  EXPECT_EQ(info::read_info_json(root / "y/nested/y-psyche")->id, "y-psyche");
  EXPECT_EQ(info::read_info_json(root / "y/nested/y-w2")->id, "y-w2");
  EXPECT_TRUE(fs::exists(root / "y/nested/x"));
  EXPECT_TRUE(fs::exists(root / "y/nested/xy-w1"));
  EXPECT_TRUE(fs::exists(root / "y/nested/x-w9"));
}

TEST(Rename, Refusals) {
  TempDir d;
  const fs::path root = d.path();
  make_record(root / "x", "x", "offline");
  make_record(root / "y", "y", "offline");
  write_file(root / "f", "file");

  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"x", "y"}, "perch already exists: y"},
      {{"x", "f"}, "perch already exists: f"},
      {{"nobody", "z"}, "no perch for: nobody"},
      {{"../x", "z"}, "invalid endpoint id: endpoint id has a disallowed character '.' at position 0"},
      {{"x", "a/b"}, "invalid endpoint id: endpoint id has a disallowed character '/' at position 1"},
  };
  for (const auto& [ids, text] : cases) {
    auto r = rename::rename_perch(root, ids.first, ids.second);
    ASSERT_FALSE(r) << ids.first << " -> " << ids.second;
    EXPECT_TRUE(r.error().text().starts_with(text)) << r.error().text();
  }

  make_record(root / "on", "on", "online");
  EXPECT_EQ(rename::rename_perch(root, "on", "z").error().text(), "perch is live (stop it first): on");
  fs::create_directories(root / "bare");
  EXPECT_EQ(rename::rename_perch(root, "bare", "z").error().text(), "perch is live (stop it first): bare");

  make_record(root / "p/nested/p-psyche", "p-psyche", "online");
  make_record(root / "p", "p", "offline");
  EXPECT_EQ(rename::rename_perch(root, "p", "z").error().text(), "perch is live (stop it first): p-psyche");
  make_record(root / "q", "q", "offline");
  fs::create_directories(root / "q/nested/q-w1");  // a child without a record counts as live
  EXPECT_EQ(rename::rename_perch(root, "q", "z").error().text(), "perch is live (stop it first): q-w1");
  EXPECT_FALSE(fs::exists(root / "z"));
  EXPECT_TRUE(fs::exists(root / "q/nested/q-w1"));
}

TEST(Rename, NestedChildrenAndRecordIds) {
  TempDir d;
  fs::create_directories(d.path() / "nested/a-w2");
  fs::create_directories(d.path() / "nested/a-psyche");
  fs::create_directories(d.path() / "nested/ab-w1");
  EXPECT_EQ(rename::nested_children(d.path(), "a"),
            (std::vector<std::pair<fs::path, std::string>>{{d.path() / "nested/a-psyche", "-psyche"},
                                                           {d.path() / "nested/a-w2", "-w2"}}));
  EXPECT_TRUE(rename::nested_children(d.path() / "missing", "a").empty());
  EXPECT_TRUE(rename::set_record_id(d.path() / "nested/a-w2", "b-w2"));  // no record: nothing to do
  EXPECT_FALSE(fs::exists(d.path() / "nested/a-w2/info.json"));
}

}  // namespace
}  // namespace kiv::test

// The visibility store: who is hidden where, who syncs where, forgetting an
// endpoint, the document's forms and its lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/flock.hpp"
#include "store/node/perch.hpp"
#include "store/node/visibility.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using visibility::VisibilityStore;

TEST(Visibility, OverrideBeatsHideNewWhichBeatsTheEndpointsDefault) {
  struct Case {
    const char* what;
    std::optional<bool> override_choice;
    bool default_hide;
    bool hide_new;
    bool hidden;
  };
  const Case cases[] = {
      {"no rows, subnet shows new endpoints", std::nullopt, false, false, false},
      {"no rows, subnet hides new endpoints", std::nullopt, false, true, true},
      {"override shown beats hide-new and default", false, true, true, false},
      {"override hidden beats both clear", true, false, false, true},
      {"default hides where nothing more specific", std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    VisibilityStore s;
    if (c.default_hide) s.default_hide["a"] = true;
    if (c.override_choice) s.overrides["a"]["lab"] = *c.override_choice;
    s.overrides["a"]["ops"] = !c.hidden;  // another subnet's choice does not count
    EXPECT_EQ(visibility::is_hidden(s, "a", "lab", c.hide_new), c.hidden) << c.what;
    EXPECT_EQ(visibility::endpoint_override(s, "a", "lab"), c.override_choice) << c.what;
    EXPECT_EQ(visibility::endpoint_default_hide(s, "a"), c.default_hide) << c.what;
  }
}

TEST(Visibility, SyncsOnlyWhereListedAndNotHidden) {
  VisibilityStore s;
  EXPECT_FALSE(visibility::syncs_in_subnet(s, "a", "lab", false));  // no list
  visibility::set_sync_subnets(s, "a", {"ops", "lab"});
  EXPECT_TRUE(visibility::syncs_in_subnet(s, "a", "lab", false));
  EXPECT_FALSE(visibility::syncs_in_subnet(s, "a", "dev", false));
  EXPECT_FALSE(visibility::syncs_in_subnet(s, "a", "lab", true));  // hidden by hide-new
  s.overrides["a"]["lab"] = false;
  EXPECT_TRUE(visibility::syncs_in_subnet(s, "a", "lab", true));
  s.overrides["a"]["ops"] = true;
  EXPECT_FALSE(visibility::syncs_in_subnet(s, "a", "ops", false));
  EXPECT_FALSE(visibility::syncs_in_subnet(s, "A", "lab", false));  // ids are exact bytes
  EXPECT_FALSE(visibility::syncs_in_subnet(s, "a", "Lab", false));
}

TEST(Visibility, ForgetEndpointRemovesEveryRowAndSaysWhetherThereWasOne) {
  VisibilityStore s;
  visibility::set_sync_subnets(s, "only-sync", {"lab"});
  s.default_hide["all"] = false;
  s.overrides["all"]["lab"] = true;
  visibility::set_sync_subnets(s, "all", {"lab"});
  visibility::set_sync_subnets(s, "ALL", {"lab"});

  EXPECT_TRUE(visibility::forget_endpoint(s, "only-sync"));
  EXPECT_EQ(visibility::sync_subnets_of(s, "only-sync"), std::nullopt);
  EXPECT_TRUE(visibility::forget_endpoint(s, "all"));
  EXPECT_FALSE(visibility::forget_endpoint(s, "nobody"));
  EXPECT_FALSE(visibility::forget_endpoint(s, "all"));
  VisibilityStore left;
  visibility::set_sync_subnets(left, "ALL", {"lab"});
  EXPECT_EQ(s, left);
}

TEST(Visibility, DocumentFormsMatchTheGoldenFiles) {
  ScopedHome home;
  ASSERT_TRUE(visibility::save_visibility_store(visibility::empty_visibility_store()));
  EXPECT_EQ(read_file(perch::visibility_path()), golden("visibility/empty.json"));

  VisibilityStore full;
  full.default_hide = {{"a", true}, {"B", false}};
  full.overrides["a"] = {{"ops", true}, {"lab", false}};
  visibility::set_sync_subnets(full, "a", {"lab"});
  visibility::set_sync_subnets(full, "B", {"ops", "lab"});
  ASSERT_TRUE(visibility::save_visibility_store(full));
  EXPECT_EQ(read_file(perch::visibility_path()), golden("visibility/full.json"));
  EXPECT_EQ(visibility::load_visibility_store(), full);

  // Each key may be missing; the array form reads too.
  write_file(perch::visibility_path(), R"({"sync_subnets":{"a":["lab"]}})");
  VisibilityStore only_sync;
  visibility::set_sync_subnets(only_sync, "a", {"lab"});
  EXPECT_EQ(visibility::load_visibility_store(), only_sync);
  write_file(perch::visibility_path(), R"([{"a":true},{},{}])");
  EXPECT_EQ(visibility::load_visibility_store().default_hide, (std::map<std::string, bool>{{"a", true}}));
}

TEST(Visibility, TheStoreLockIsTheDocumentsLock) {
  ScopedHome home;
  auto held = visibility::lock_visibility_store();
  ASSERT_TRUE(held);
  auto lock_file = perch::visibility_path();
  lock_file += ".lock";
  EXPECT_EQ(held->path(), lock_file);
  auto other = flock::LockFile::open(lock_file);
  ASSERT_TRUE(other);
  auto tried = other->try_lock();
  ASSERT_FALSE(tried);
  EXPECT_TRUE(flock::held_elsewhere(tried.error()));
}

}  // namespace
}  // namespace kiv::test

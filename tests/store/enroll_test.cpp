// The authenticator enrolment store document: load, save and insertion.
#include "store/node/enroll.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using enroll::EnrollInsertOutcome;
using enroll::EnrollmentRecord;
using enroll::EnrollStore;

EnrollmentRecord enrolment(std::string node, std::string subnet, std::string key = "30820122") {
  return EnrollmentRecord{std::move(key), std::move(node), std::move(subnet), 1700000000456, "hello-kcm-rs256"};
}

TEST(EnrollStore, SavedDocumentIsPrettyInFieldOrder) {
  ScopedHome home;
  EnrollStore store;
  store.records.push_back(enrolment("0a1b2c3d", "lab"));
  ASSERT_TRUE(enroll::save_enroll_store(store));
  EXPECT_EQ(perch::enrollments_path(), home.path() / "identity" / "trust" / "enrollments.json");
  EXPECT_EQ(read_file(perch::enrollments_path()), R"({
  "records": [
    {
      "pubkey_hex": "30820122",
      "node": "0a1b2c3d",
      "subnet": "lab",
      "enrolled_at": 1700000000456,
      "backend_kind": "hello-kcm-rs256"
    }
  ]
})");
  EXPECT_EQ(enroll::load_enroll_store(), store);
}

TEST(EnrollStore, MissingKeyLoadsEmptyAndUnknownKeysAreSkipped) {
  TempDir d;
  const auto file = d.path() / "enrollments.json";
  write_file(file, R"({"records":[{"pubkey_hex":"ab","node":"0a1b2c3d","subnet":"lab","enrolled_at":1}]})");
  emit::Capture notices;
  EXPECT_EQ(enroll::load_enroll_store_from(file), EnrollStore{});
  EXPECT_EQ(notices.lines().size(), 1u);
  EXPECT_FALSE(fs::exists(file));

  write_file(file, R"({"v":2,"records":[{"pubkey_hex":"ab","node":"n","subnet":"s","enrolled_at":1,)"
                   R"("backend_kind":"k","note":null}]})");
  EXPECT_EQ(enroll::load_enroll_store_from(file).records, (std::vector{EnrollmentRecord{"ab", "n", "s", 1, "k"}}));
  write_file(file, "{}");
  EXPECT_EQ(enroll::load_enroll_store_from(file), EnrollStore{});
}

TEST(EnrollStore, InsertKeepsOneRecordPerNodeAndSubnet) {
  EnrollStore store;
  EXPECT_EQ(enroll::insert_enrollment(store, enrolment("0a1b2c3d", "lab")), EnrollInsertOutcome::Added);
  EXPECT_EQ(enroll::insert_enrollment(store, enrolment("0a1b2c3d", "lab")), EnrollInsertOutcome::Identical);
  EXPECT_EQ(enroll::insert_enrollment(store, enrolment("0a1b2c3d", "lab", "3082ffff")), EnrollInsertOutcome::Differs);
  EXPECT_EQ(enroll::insert_enrollment(store, enrolment("0a1b2c3d", "ops")), EnrollInsertOutcome::Added);
  EXPECT_EQ(enroll::insert_enrollment(store, enrolment("0a1b2c3d", "Lab")), EnrollInsertOutcome::Added);
  ASSERT_EQ(store.records.size(), 3u);
  EXPECT_EQ(store.records[0].pubkey_hex, "30820122");
  EXPECT_EQ(enroll::find_enrollment(store, "0a1b2c3d", "ops"), &store.records[1]);
  EXPECT_EQ(enroll::find_enrollment(store, "0a1b2c3e", "lab"), nullptr);
}

}  // namespace
}  // namespace kiv::test

// The authenticator enrolment store: its document, checked addition,
// insertion and the decoding of key material.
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

TEST(EnrollStore, AddRefusesInTheOrderNodeSubnetKey) {
  const std::string bad_node = "the node half must be the node-key short hex (8 lowercase hex chars), got '";
  const std::string bad_key = "the pubkey must be non-empty lowercase hex";
  const struct {
    std::string key, node, subnet, error;
  } cases[] = {
      {"ab", "0A1B2C3D", "lab", bad_node + "0A1B2C3D'"},
      {"ab", "0a1b2c3", "lab", bad_node + "0a1b2c3'"},
      {"ab", "0a1b2c3d4", "lab", bad_node + "0a1b2c3d4'"},
      {"ab", "0a1b2c3g", "lab", bad_node + "0a1b2c3g'"},
      {"", "", "", bad_node + "'"},
      {"", "0a1b2c3d", "", "refusing an enrollment scoped to no subnet"},
      {"", "0a1b2c3d", "lab", bad_key},
      {"30820122A0", "0a1b2c3d", "lab", bad_key},
      {"3082012g", "0a1b2c3d", "lab", bad_key},
      {"3082 0122", "0a1b2c3d", "lab", bad_key},
  };
  for (const auto& c : cases) {
    EnrollStore store;
    auto added = enroll::add_enrollment(store, c.key, c.node, c.subnet, "hello-kcm-rs256", 1);
    ASSERT_FALSE(added) << c.node << " " << c.key;
    EXPECT_EQ(added.error().text(), c.error);
    EXPECT_EQ(store, EnrollStore{});
  }
}

TEST(EnrollStore, AddKeepsOneEnrolmentPerNodeAndSubnet) {
  ScopedHome home;
  EnrollStore store;
  auto added = enroll::add_enrollment(store, "30820", "0a1b2c3d", "lab", "hello-kcm-rs256", 1700000000456);
  ASSERT_TRUE(added) << added.error().text();  // an odd number of digits is left to verification
  EXPECT_EQ(*added, enrolment("0a1b2c3d", "lab", "30820"));
  ASSERT_TRUE(enroll::add_enrollment(store, "ab", "0a1b2c3d", "ops", "other-kind", 2));
  const EnrollStore two = store;
  const std::string held =
      "this node x subnet is already enrolled (pubkey 30820); records are immutable in v1 — re-enrollment or "
      "revocation needs an operator ruling";
  for (std::string key : {"30820", "ffff"}) {
    auto again = enroll::add_enrollment(store, key, "0a1b2c3d", "lab", "hello-kcm-rs256", 3);
    ASSERT_FALSE(again) << key;
    EXPECT_EQ(again.error().text(), held);
    EXPECT_EQ(store, two);
  }
  ASSERT_TRUE(enroll::save_enroll_store(store));
  EXPECT_EQ(enroll::load_enroll_store(), two);
  EXPECT_EQ(store.records[1], (EnrollmentRecord{"ab", "0a1b2c3d", "ops", 2, "other-kind"}));
}

TEST(EnrollStore, NodeShortHex) {
  EXPECT_TRUE(enroll::is_node_short_hex("0a1b2c3d"));
  EXPECT_TRUE(enroll::is_node_short_hex("ffffffff"));
  for (std::string_view bad : {"", "0a1b2c3", "0a1b2c3d4", "0A1B2C3D", "0a1b2c3g", "0a1b2c3 "})
    EXPECT_FALSE(enroll::is_node_short_hex(bad)) << bad;
}

TEST(EnrollStore, DecodeHex) {
  EXPECT_EQ(enroll::decode_hex(""), enc::Bytes{});
  EXPECT_EQ(enroll::decode_hex("00aBfF"), (enc::Bytes{0x00, 0xab, 0xff}));
  const struct {
    std::string text, error;
  } cases[] = {
      {"abc", "odd-length hex"},
      {"a", "odd-length hex"},
      {"0g", "Invalid character 'g' at position 1"},
      {"zz00", "Invalid character 'z' at position 0"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},  // bytes, not characters
  };
  for (const auto& c : cases) {
    auto d = enroll::decode_hex(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kiv::test

// The subnet and visibility store documents: load, save, and what an
// unreadable document leaves behind.
#include <gtest/gtest.h>

#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "store/node/subnet.hpp"
#include "store/node/visibility.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

const char* kRecord = R"({"name":"lab","seed_hex":"00","epoch":1,"created":"5"})";

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(SubnetStore, UnreadableDocumentsLoadEmptyAndAreKept) {
  TempDir d;
  const auto file = d.path() / "subnet.json";
  const std::string bad[] = {"",
                             "{",
                             R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1}]})",
                             R"({"subnets":[{"name":"lab","seed_hex":"00","created":"1"}]})",
                             R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1,"created":"1","mode":"ajar"}]})",
                             R"({"subnets":[],"subnets":[]})",
                             "\xff"};
  for (const auto& text : bad) {
    write_file(file, text);
    emit::Capture notices;
    EXPECT_EQ(subnet::load_subnet_store_from(file), subnet::SubnetStore{}) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    auto copies = corrupt_copies(d.path());
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(read_file(copies[0]), text);
    EXPECT_EQ(notices.lines().size(), 1u);
    EXPECT_TRUE(notices.text().find(file.string()) != std::string::npos) << notices.text();
    fs::remove(copies[0]);
  }
  emit::Capture quiet;
  EXPECT_EQ(subnet::load_subnet_store_from(d.path() / "missing.json"), subnet::SubnetStore{});
  EXPECT_EQ(quiet.text(), "");
}

TEST(SubnetStore, LenientKeys) {
  TempDir d;
  const auto file = d.path() / "subnet.json";
  write_file(file, "{}");
  EXPECT_EQ(subnet::load_subnet_store_from(file), subnet::SubnetStore{});
  write_file(file, std::string(R"({"x":1,"subnets":[)") + kRecord + "]}");
  auto s = subnet::load_subnet_store_from(file);
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].name, "lab");
  EXPECT_FALSE(s.subnets[0].hide_new_endpoints);
  EXPECT_EQ(s.subnets[0].mode, std::nullopt);
}

TEST(SubnetStore, SavedDocumentOrderAndOmissions) {
  ScopedHome home;
  subnet::SubnetStore s;
  s.subnets.push_back({"lab", "aa", 2, "bb", std::nullopt, access::Mode::Closed,
                       subnet::DeclaredSeen{access::Mode::Open, 9}, std::nullopt, "100", false});
  s.subnets.push_back({"ops", "cc", 1, std::nullopt, "dd", std::nullopt, std::nullopt, "u", "101", true});
  ASSERT_TRUE(subnet::save_subnet_store(s));
  EXPECT_EQ(read_file(perch::subnet_path()), R"({
  "subnets": [
    {
      "name": "lab",
      "seed_hex": "aa",
      "epoch": 2,
      "prev_seed_hex": "bb",
      "mode": "closed",
      "declared_seen": {
        "mode": "open",
        "seen_ms": 9
      },
      "created": "100",
      "hide_new_endpoints": false
    },
    {
      "name": "ops",
      "seed_hex": "cc",
      "epoch": 1,
      "admin_seed_hex": "dd",
      "user": "u",
      "created": "101",
      "hide_new_endpoints": true
    }
  ]
})");
  EXPECT_EQ(subnet::load_subnet_store(), s);
  EXPECT_EQ(subnet::find_subnet(s, "ops"), &s.subnets[1]);
  EXPECT_EQ(subnet::find_subnet(s, "Ops"), nullptr);
  EXPECT_EQ(subnet::subnet_records_iter(s).size(), 2u);

  subnet::SubnetStore empty;
  ASSERT_TRUE(subnet::save_subnet_store(empty));
  EXPECT_EQ(read_file(perch::subnet_path()), "{\n  \"subnets\": []\n}");
}

TEST(SubnetStore, SaveFailureIsStoreIo) {
  TempDir d;
  write_file(d.path() / "file", "x");
  auto r = subnet::save_subnet_store_to({}, d.path() / "file" / "subnet.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, subnet::SubnetError::Kind::StoreIo);
  EXPECT_TRUE(r.error().text().starts_with("subnet store io: ")) << r.error().text();
  EXPECT_EQ((subnet::SubnetError{subnet::SubnetError::Kind::ReservedName, "a:b"}.text()),
            "subnet name may not contain ':' (reserved): a:b");
  EXPECT_EQ((subnet::SubnetError{subnet::SubnetError::Kind::AlreadyExists, "x"}.text()), "subnet already exists: x");
  EXPECT_EQ((subnet::SubnetError{subnet::SubnetError::Kind::NotFound, "x"}.text()), "subnet not found: x");
}

TEST(VisibilityStore, Documents) {
  ScopedHome home;
  ASSERT_TRUE(visibility::save_visibility_store(visibility::empty_visibility_store()));
  EXPECT_EQ(read_file(perch::visibility_path()),
            "{\n  \"default_hide\": {},\n  \"overrides\": {},\n  \"sync_subnets\": {}\n}");

  write_file(perch::visibility_path(), R"({"sync_subnets":{"b":["lab"],"B":["ops","lab"]}})");
  auto v = visibility::load_visibility_store();
  EXPECT_TRUE(v.default_hide.empty());
  EXPECT_TRUE(v.overrides.empty());
  EXPECT_EQ(visibility::sync_subnets_of(v, "b"), std::vector<std::string>{"lab"});
  EXPECT_EQ(visibility::sync_subnets_of(v, "B"), (std::vector<std::string>{"ops", "lab"}));
  EXPECT_EQ(visibility::sync_subnets_of(v, "c"), std::nullopt);
  visibility::set_sync_subnets(v, "b", {"x"});
  v.overrides["a"]["lab"] = true;
  v.default_hide["z"] = false;
  ASSERT_TRUE(visibility::save_visibility_store(v));
  EXPECT_EQ(read_file(perch::visibility_path()), R"({
  "default_hide": {
    "z": false
  },
  "overrides": {
    "a": {
      "lab": true
    }
  },
  "sync_subnets": {
    "B": [
      "ops",
      "lab"
    ],
    "b": [
      "x"
    ]
  }
})");
  EXPECT_EQ(visibility::load_visibility_store(), v);
  write_file(perch::visibility_path(), R"({"default_hide":{"a":1}})");
  emit::Capture notices;
  EXPECT_EQ(visibility::load_visibility_store(), visibility::VisibilityStore{});
  EXPECT_EQ(corrupt_copies(perch::identity_dir()).size(), 1u);
}

}  // namespace
}  // namespace kiv::test

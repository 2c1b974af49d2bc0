// Pending seed rotations: the document, the window operations, and the
// locked load-change-save.
#include "store/node/rotation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/flock.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using rotation::PendingRotation;
using rotation::RotationPending;

const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');
const std::string kGoldenA = "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11";
const std::string kGoldenB = "bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22";
const char* kSeedHex = "00112233445566778899aabbccddeeff00112233";
const char* kSecret = "ffeeddccbbaa99887766554433221100ffeeddcc";

subnet::Seed seed_of(std::string_view hex) { return *subnet::decode_seed_hex(hex); }

RotationPending full_set() {
  RotationPending s;
  s.subnets["a"] = PendingRotation{1'700'000'000'000, {kGoldenA, kGoldenB}, kSeedHex};
  s.subnets["B"] = PendingRotation{UINT64_MAX, {}, std::nullopt};
  return s;
}

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// Both forms, names in byte order (upper-case B before a), nothing parked
// left out, and each reads back as it was.
TEST(RotationDocument, GoldenForms) {
  TempDir d;
  const auto file = d.path() / "identity" / "rotation-pending.json";
  ASSERT_TRUE(rotation::save_rotation_pending_to(full_set(), file));
  EXPECT_EQ(read_file(file), golden("rotation/full.json"));
  EXPECT_EQ(rotation::load_rotation_pending_from(file), full_set());

  ASSERT_TRUE(rotation::save_rotation_pending_to(RotationPending{}, file));
  EXPECT_EQ(read_file(file), golden("rotation/empty.json"));
  EXPECT_EQ(rotation::load_rotation_pending_from(file), RotationPending{});
}

TEST(RotationDocument, DefaultPathIsUnderTheIdentityDirectory) {
  ScopedHome home;
  ASSERT_TRUE(rotation::save_rotation_pending(full_set()));
  EXPECT_EQ(read_file(home.path() / "identity" / "rotation-pending.json"), golden("rotation/full.json"));
  EXPECT_EQ(rotation::load_rotation_pending(), full_set());
}

TEST(RotationDocument, LenientReading) {
  TempDir d;
  const auto file = d.path() / "rotation-pending.json";
  RotationPending later;
  later.subnets["lab"] = PendingRotation{2, {"y"}, std::nullopt};
  RotationPending plain;
  plain.subnets["lab"] = PendingRotation{5, {"x"}, std::nullopt};
  struct Case {
    std::string text;
    RotationPending want;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"colour":1,"subnets":{"lab":{"deadline_ms":5,"revokees":["x"],"extra":[1]}}})", plain},
      {R"({"subnets":{"lab":{"deadline_ms":5,"revokees":["x"],"pending_admin_hex":null}}})", plain},
      // A subnet named twice: the later entry wins.
      {R"({"subnets":{"lab":{"deadline_ms":1,"revokees":["x"]},"lab":{"deadline_ms":2,"revokees":["y"]}}})", later},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    emit::Capture quiet;
    EXPECT_EQ(rotation::load_rotation_pending_from(file), c.want) << c.text;
    EXPECT_EQ(quiet.text(), "") << c.text;
    EXPECT_TRUE(corrupt_copies(d.path()).empty()) << c.text;
  }
  emit::Capture quiet;
  EXPECT_EQ(rotation::load_rotation_pending_from(d.path() / "missing.json"), RotationPending{});
  EXPECT_EQ(quiet.text(), "");
}

TEST(RotationDocument, UnparsableLoadsEmptyAndIsKept) {
  TempDir d;
  const auto file = d.path() / "rotation-pending.json";
  const std::string bad[] = {
      "",
      "{",
      "\xff",
      R"({"subnets":{"lab":{"deadline_ms":5}}})",
      R"({"subnets":{"lab":{"revokees":[]}}})",
      R"({"subnets":{"lab":{"deadline_ms":5,"revokees":[],"revokees":[]}}})",
      R"({"subnets":{},"subnets":{}})",
      R"({"subnets":{"lab":{"deadline_ms":-1,"revokees":[]}}})",
      R"({"subnets":{"lab":{"deadline_ms":18446744073709551616,"revokees":[]}}})",
      R"({"subnets":{"lab":{"deadline_ms":5,"revokees":[1]}}})",
      R"({"subnets":{"lab":{"deadline_ms":5,"revokees":[],"pending_admin_hex":7}}})",
      R"({"subnets":[]})",
  };
  for (const auto& text : bad) {
    write_file(file, text);
    emit::Capture notices;
    EXPECT_EQ(rotation::load_rotation_pending_from(file), RotationPending{}) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    auto copies = corrupt_copies(d.path());
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(read_file(copies[0]), text);
    EXPECT_EQ(notices.lines().size(), 1u) << text;
    EXPECT_NE(notices.text().find(file.string()), std::string::npos) << notices.text();
    fs::remove(copies[0]);
  }
}

TEST(RotationDocument, SetAsideNoticeNeverQuotesASeed) {
  TempDir d;
  const auto file = d.path() / "rotation-pending.json";
  const std::string secret = kSecret;
  const std::string docs[] = {
      R"({"subnets":{"lab":{"deadline_ms":")" + secret + R"(","revokees":[]}}})",
      R"({"subnets":{"lab":{"deadline_ms":5,"revokees":")" + secret + R"("}}})",
      R"({"subnets":{"lab":{"deadline_ms":5,"revokees":[],"pending_admin_hex":[")" + secret + R"("]}}})",
      R"({"subnets":{"lab":")" + secret + R"("}})",
      R"({"subnets":")" + secret + R"("})",
      R"({"subnets":{"lab":[5,[],")" + secret + R"(",1]}})",
  };
  for (const auto& doc : docs) {
    write_file(file, doc);
    emit::Capture notices;
    EXPECT_EQ(rotation::load_rotation_pending_from(file), RotationPending{}) << doc;
    ASSERT_EQ(notices.lines().size(), 1u) << doc;
    EXPECT_EQ(notices.text().find(secret), std::string::npos) << notices.text();
    EXPECT_NE(notices.text().find(" at line 1 column "), std::string::npos) << notices.text();
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  }
  // A missing field keeps its name in the notice.
  write_file(file, R"({"subnets":{"lab":{"deadline_ms":5,"pending_admin_hex":")" + secret + R"("}}})");
  emit::Capture notices;
  EXPECT_EQ(rotation::load_rotation_pending_from(file), RotationPending{});
  EXPECT_NE(notices.text().find("missing field `revokees`"), std::string::npos) << notices.text();
  EXPECT_EQ(notices.text().find(secret), std::string::npos) << notices.text();
}

TEST(RotationDocument, FailedSaveLeavesThePreviousDocument) {
  TempDir d;
  const auto file = d.path() / "rotation-pending.json";
  ASSERT_TRUE(rotation::save_rotation_pending_to(full_set(), file));
  write_file(d.path() / "blocker", "x");
  auto blocked = rotation::save_rotation_pending_to(RotationPending{}, d.path() / "blocker" / "rotation-pending.json");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().text().empty());
  fs::create_directory(d.path() / "taken.json");
  EXPECT_FALSE(rotation::save_rotation_pending_to(RotationPending{}, d.path() / "taken.json"));
  EXPECT_EQ(read_file(file), golden("rotation/full.json"));
}

TEST(RotationWindows, RevocationsJoinTheOpenWindow) {
  RotationPending s;
  const std::uint64_t t0 = 1'000'000;
  rotation::schedule_revocation(s, "lab", {kNodeA}, t0 + 3'600'000);
  // Ten minutes later another node is revoked: same window, same deadline.
  rotation::schedule_revocation(s, "lab", {kNodeB}, t0 + 600'000 + 3'600'000);
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets.at("lab"), (PendingRotation{t0 + 3'600'000, {kNodeA, kNodeB}, std::nullopt}));
  // Revoking the first node again adds nothing.
  rotation::schedule_revocation(s, "lab", {kNodeA}, t0 + 3'600'000);
  EXPECT_EQ(s.subnets.at("lab").revokees, (std::vector<std::string>{kNodeA, kNodeB}));
  // A repeat inside one call is listed once.
  rotation::schedule_revocation(s, "ops", {kNodeB, kNodeA, kNodeB}, 9);
  EXPECT_EQ(s.subnets.at("ops"), (PendingRotation{9, {kNodeB, kNodeA}, std::nullopt}));
  EXPECT_EQ(s.subnets.at("lab").deadline_ms, t0 + 3'600'000);

  // A forced revocation (deadline now) pulls the window in.
  rotation::schedule_revocation(s, "lab", {}, t0 + 1);
  EXPECT_EQ(s.subnets.at("lab").deadline_ms, t0 + 1);
  EXPECT_EQ(s.subnets.at("lab").revokees.size(), 2u);
  // Names differing in case are different windows.
  rotation::schedule_revocation(s, "LAB", {}, 3);
  EXPECT_EQ(s.subnets.size(), 3u);
}

TEST(RotationWindows, StagingKeepsTheFirstSeed) {
  RotationPending s;
  EXPECT_FALSE(rotation::stage_pending_admin_seed(s, "lab", seed_of(kSeedHex)));
  EXPECT_EQ(s, RotationPending{});
  EXPECT_EQ(rotation::pending_admin_seed(s, "lab"), std::nullopt);

  rotation::schedule_revocation(s, "lab", {kNodeA}, 10);
  EXPECT_EQ(rotation::pending_admin_seed(s, "lab"), std::nullopt);
  EXPECT_TRUE(rotation::stage_pending_admin_seed(s, "lab", seed_of(kSeedHex)));
  EXPECT_EQ(s.subnets.at("lab").pending_admin_hex, std::optional<std::string>(kSeedHex));
  EXPECT_TRUE(rotation::stage_pending_admin_seed(s, "lab", seed_of(kSecret)));
  EXPECT_EQ(rotation::pending_admin_seed(s, "lab"), seed_of(kSeedHex));
  // Joining the window later keeps the parked seed.
  rotation::schedule_revocation(s, "lab", {kNodeB}, 5);
  EXPECT_EQ(rotation::pending_admin_seed(s, "lab"), seed_of(kSeedHex));
}

TEST(RotationWindows, ParkedTextThatIsNoSeedReadsAsNothing) {
  const std::string texts[] = {"", "0011", std::string(40, 'g'), std::string(kSeedHex) + "00"};
  for (const auto& text : texts) {
    RotationPending s;
    s.subnets["lab"] = PendingRotation{1, {}, text};
    EXPECT_EQ(rotation::pending_admin_seed(s, "lab"), std::nullopt) << text;
  }
  RotationPending upper;
  upper.subnets["lab"] = PendingRotation{1, {}, "00112233445566778899AABBCCDDEEFF00112233"};
  EXPECT_EQ(rotation::pending_admin_seed(upper, "lab"), seed_of(kSeedHex));
}

TEST(RotationWindows, DueSubnetsAndTaking) {
  EXPECT_TRUE(rotation::due_subnets(RotationPending{}, UINT64_MAX).empty());
  RotationPending s;
  rotation::schedule_revocation(s, "b", {}, 100);
  rotation::schedule_revocation(s, "A", {}, 101);
  rotation::schedule_revocation(s, "a", {}, 50);
  rotation::schedule_revocation(s, "max", {}, UINT64_MAX);
  const RotationPending before = s;
  EXPECT_EQ(rotation::due_subnets(s, 100), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rotation::due_subnets(s, 101), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(rotation::due_subnets(s, 49), std::vector<std::string>{});
  EXPECT_EQ(rotation::due_subnets(s, UINT64_MAX), (std::vector<std::string>{"A", "a", "b", "max"}));
  EXPECT_EQ(s, before);

  EXPECT_TRUE(rotation::take_pending_rotation(s, "b"));
  EXPECT_FALSE(rotation::take_pending_rotation(s, "b"));
  EXPECT_FALSE(rotation::take_pending_rotation(s, "B"));
  EXPECT_EQ(rotation::due_subnets(s, 100), std::vector<std::string>{"a"});
}

TEST(RotationUpdate, HoldsTheLockFromLoadToSave) {
  TempDir d;
  const auto file = d.path() / "identity" / "rotation-pending.json";
  auto seen = rotation::update_rotation_pending_at(file, [&](RotationPending&) {
    auto other = flock::LockFile::open(fs::path(file.string() + ".lock"));
    EXPECT_TRUE(other);
    auto tried = other->try_lock();
    EXPECT_FALSE(tried);
    if (!tried) {
      EXPECT_TRUE(flock::held_elsewhere(tried.error()));
    }
    return false;
  });
  EXPECT_EQ(seen, false);
  EXPECT_FALSE(fs::exists(file));

  // Writers that overlap lose nothing of each other's windows.
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto r = rotation::update_rotation_pending_at(file, [&](RotationPending& s) {
        rotation::schedule_revocation(s, "lab", {"n" + std::to_string(i)}, 1000 - i);
        return rotation::stage_pending_admin_seed(s, "lab", seed_of(kSeedHex));
      });
      EXPECT_EQ(r, true);
    });
  }
  for (auto& t : writers) t.join();
  auto s = rotation::load_rotation_pending_from(file);
  ASSERT_EQ(s.subnets.size(), 1u);
  const auto& w = s.subnets.at("lab");
  EXPECT_EQ(w.revokees.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i)
    EXPECT_NE(std::ranges::find(w.revokees, "n" + std::to_string(i)), w.revokees.end()) << i;
  EXPECT_EQ(w.deadline_ms, 1000u - (kWriters - 1));
  EXPECT_EQ(rotation::pending_admin_seed(s, "lab"), seed_of(kSeedHex));
}

}  // namespace
}  // namespace kiv::test

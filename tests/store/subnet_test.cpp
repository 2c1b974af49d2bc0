// The subnet store's record operations: creating, joining, rotating, taking
// a peer's seeds, posture declarations, the seed codec, the locked
// read-modify-write and the document forms.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <thread>
#include <vector>

#include "platform/flock.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/node/subnet.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using subnet::Mode;
using subnet::Seed;
using subnet::SubnetError;
using Kind = subnet::SubnetError::Kind;

constexpr std::uint64_t kMaxEpoch = std::numeric_limits<std::uint64_t>::max();
const char* kSeedA = "00112233445566778899aabbccddeeff00112233";
const char* kSeedB = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
const char* kSeedC = "ffeeddccbbaa99887766554433221100ffeeddcc";

Seed seed(const char* hex) { return *subnet::decode_seed_hex(hex); }

Seed filled(std::uint8_t b) {
  Seed s{};
  s.fill(b);
  return s;
}

bool is_lower_hex40(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A record at `epoch` with known seeds, as a peer or an earlier run left it.
subnet::SubnetRecord held(std::string name, std::uint64_t epoch) {
  subnet::SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = kSeedA;
  r.epoch = epoch;
  r.admin_seed_hex = kSeedB;
  r.mode = Mode::Closed;
  r.created = "1760000000";
  return r;
}

TEST(SubnetCreate, RefusalsLeaveTheStoreUnchanged) {
  subnet::SubnetStore s;
  s.subnets.push_back(held("lab", 3));
  const auto before = s;
  struct Case {
    const char* name;
    Kind kind;
    const char* text;
  } cases[] = {
      {"a:b", Kind::ReservedName, "subnet name may not contain ':' (reserved): a:b"},
      {":", Kind::ReservedName, "subnet name may not contain ':' (reserved): :"},
      {"lab", Kind::AlreadyExists, "subnet already exists: lab"},
  };
  for (const auto& c : cases) {
    auto made = subnet::create_subnet(s, c.name, Mode::Open);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().kind, c.kind);
    EXPECT_EQ(made.error().text(), c.text);
    auto joined = subnet::add_joined_subnet(s, c.name, filled(1), 9, filled(2), Mode::Open);
    ASSERT_FALSE(joined) << c.name;
    EXPECT_EQ(joined.error().text(), c.text);
    EXPECT_EQ(s, before);
  }
  // Reserved even when nothing is held.
  subnet::SubnetStore empty;
  EXPECT_EQ(subnet::create_subnet(empty, "x:y", Mode::Open).error().kind, Kind::ReservedName);
  EXPECT_TRUE(empty.subnets.empty());
}

TEST(SubnetCreate, NewRecordShape) {
  subnet::SubnetStore s;
  s.subnets.push_back(held("first", 1));
  const auto before = subnet::now_secs_text();
  auto r = subnet::create_subnet(s, "lab", Mode::Closed);
  const auto after = subnet::now_secs_text();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(s.subnets.size(), 2u);
  EXPECT_EQ(s.subnets.back(), *r);
  EXPECT_EQ(s.subnets.front().name, "first");
  EXPECT_EQ(r->name, "lab");
  EXPECT_EQ(r->epoch, 1u);
  EXPECT_EQ(r->prev_seed_hex, std::nullopt);
  EXPECT_TRUE(is_lower_hex40(r->seed_hex)) << r->seed_hex;
  ASSERT_TRUE(r->admin_seed_hex);
  EXPECT_TRUE(is_lower_hex40(*r->admin_seed_hex));
  EXPECT_NE(*r->admin_seed_hex, r->seed_hex);
  EXPECT_EQ(r->mode, Mode::Closed);
  EXPECT_EQ(r->declared_seen, std::nullopt);
  EXPECT_EQ(r->user, std::nullopt);
  EXPECT_FALSE(r->hide_new_endpoints);
  EXPECT_TRUE(all_digits(r->created)) << r->created;
  EXPECT_GE(std::stoull(r->created), std::stoull(before));
  EXPECT_LE(std::stoull(r->created), std::stoull(after));
  // Names are compared byte for byte.
  EXPECT_TRUE(subnet::create_subnet(s, "Lab", Mode::Open));
}

TEST(SubnetJoin, RecordCarriesWhatThePeerGave) {
  subnet::SubnetStore s;
  auto bare = subnet::add_joined_subnet(s, "field", seed(kSeedA), 7, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->seed_hex, kSeedA);
  EXPECT_EQ(bare->epoch, 7u);
  EXPECT_EQ(bare->admin_seed_hex, std::nullopt);
  EXPECT_EQ(bare->mode, std::nullopt);
  EXPECT_EQ(bare->prev_seed_hex, std::nullopt);
  EXPECT_TRUE(all_digits(bare->created));
  auto full = subnet::add_joined_subnet(s, "lab", seed(kSeedC), kMaxEpoch, seed(kSeedB), Mode::Open);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->admin_seed_hex, kSeedB);
  EXPECT_EQ(full->mode, Mode::Open);
  EXPECT_EQ(full->epoch, kMaxEpoch);
  EXPECT_EQ(s.subnets.size(), 2u);
}

TEST(SubnetJoin, PeerJoinNeverReplacesHeldRecord) {
  subnet::SubnetStore s;
  s.subnets.push_back(held("lab", 4));
  const auto before = s;
  auto again = subnet::add_joined_subnet(s, "lab", seed(kSeedC), 99, seed(kSeedC), Mode::Open);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (SubnetError{Kind::AlreadyExists, "lab"}));
  EXPECT_EQ(s, before);
}

TEST(SubnetRotate, KeepsOnePreviousSeed) {
  subnet::SubnetStore s;
  s.subnets.push_back(held("lab", 1));
  auto first = subnet::rotate_subnet_seed(s, "lab", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->epoch, 2u);
  EXPECT_EQ(first->prev_seed_hex, kSeedA);
  EXPECT_TRUE(is_lower_hex40(first->seed_hex));
  EXPECT_NE(first->seed_hex, kSeedA);
  EXPECT_EQ(first->admin_seed_hex, kSeedB);
  EXPECT_EQ(s.subnets[0], *first);

  auto second = subnet::rotate_subnet_seed(s, "lab", seed(kSeedC));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->epoch, 3u);
  EXPECT_EQ(second->prev_seed_hex, first->seed_hex);
  EXPECT_EQ(second->admin_seed_hex, kSeedC);
  EXPECT_EQ(subnet::previous_seed(*second), (subnet::PreviousSeed{*subnet::current_seed(*first), 2}));
  EXPECT_EQ(s.subnets[0], *second);

  EXPECT_EQ(subnet::rotate_subnet_seed(s, "gone", std::nullopt).error(), (SubnetError{Kind::NotFound, "gone"}));
}

TEST(SubnetRotate, RotationAtEpochMaxIsRefused) {
  ScopedHome home;
  subnet::SubnetStore s;
  s.subnets.push_back(held("lab", kMaxEpoch - 1));
  auto last = subnet::rotate_subnet_seed(s, "lab", std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->epoch, kMaxEpoch);
  ASSERT_TRUE(subnet::save_subnet_store(s));
  const auto on_disk = read_file(perch::subnet_path());

  const auto before = s;
  auto refused = subnet::rotate_subnet_seed(s, "lab", filled(9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::StoreIo);
  EXPECT_EQ(refused.error().text(), "subnet store io: epoch exhausted for lab");
  EXPECT_EQ(s, before);

  // Through the locked update the refusal comes back and nothing is written.
  auto updated = subnet::update_subnet_store([](subnet::SubnetStore& store) -> std::expected<bool, SubnetError> {
    if (auto r = subnet::rotate_subnet_seed(store, "lab", std::nullopt); !r) return std::unexpected(r.error());
    return true;
  });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text(), "subnet store io: epoch exhausted for lab");
  EXPECT_EQ(read_file(perch::subnet_path()), on_disk);
}

TEST(SubnetPeerSeeds, RotationTakenOnlyWithAHigherEpoch) {
  struct Case {
    std::uint64_t epoch;
    bool taken;
  } cases[] = {{4, false}, {3, false}, {0, false}, {5, true}, {9, true}, {kMaxEpoch, true}};
  for (const auto& c : cases) {
    subnet::SubnetStore s;
    s.subnets.push_back(held("lab", 4));
    const auto before = s;
    auto r = subnet::apply_seed_rotation(s, "lab", seed(kSeedC), c.epoch);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.taken) << c.epoch;
    if (!c.taken) {
      EXPECT_EQ(s, before) << c.epoch;
      continue;
    }
    const auto& rec = s.subnets[0];
    EXPECT_EQ(rec.seed_hex, kSeedC);
    EXPECT_EQ(rec.epoch, c.epoch);
    EXPECT_EQ(rec.prev_seed_hex, kSeedA);
    EXPECT_EQ(rec.admin_seed_hex, kSeedB);
    // A skip of epochs still reports the former seed one below the new one.
    EXPECT_EQ(subnet::previous_seed(rec), (subnet::PreviousSeed{seed(kSeedA), c.epoch - 1}));
  }
  subnet::SubnetStore none;
  EXPECT_EQ(subnet::apply_seed_rotation(none, "lab", filled(1), 2).error(), (SubnetError{Kind::NotFound, "lab"}));
}

TEST(SubnetPeerSeeds, AdminSeedByEpoch) {
  subnet::SubnetStore s;
  s.subnets.push_back(held("lab", 4));
  EXPECT_FALSE(*subnet::apply_admin_seed(s, "lab", seed(kSeedC), 3));
  EXPECT_EQ(s.subnets[0].admin_seed_hex, kSeedB);
  EXPECT_FALSE(*subnet::apply_admin_seed(s, "lab", seed(kSeedB), 4));
  EXPECT_TRUE(*subnet::apply_admin_seed(s, "lab", seed(kSeedC), 4));
  EXPECT_EQ(s.subnets[0].admin_seed_hex, kSeedC);
  EXPECT_FALSE(*subnet::apply_admin_seed(s, "lab", seed(kSeedC), 4));
  EXPECT_TRUE(*subnet::apply_admin_seed(s, "lab", seed(kSeedA), 8));
  EXPECT_EQ(s.subnets[0].admin_seed_hex, kSeedA);
  EXPECT_EQ(s.subnets[0].epoch, 4u);
  EXPECT_EQ(s.subnets[0].seed_hex, kSeedA);

  s.subnets[0].admin_seed_hex.reset();
  EXPECT_TRUE(*subnet::apply_admin_seed(s, "lab", seed(kSeedB), 4));
  EXPECT_EQ(s.subnets[0].admin_seed_hex, kSeedB);
  EXPECT_EQ(subnet::apply_admin_seed(s, "x", seed(kSeedB), 4).error().kind, Kind::NotFound);
}

TEST(SubnetSeeds, Accessors) {
  auto r = held("lab", 3);
  r.prev_seed_hex = kSeedC;
  EXPECT_EQ(subnet::current_seed(r), seed(kSeedA));
  EXPECT_EQ(subnet::admin_seed(r), seed(kSeedB));
  EXPECT_EQ(subnet::previous_seed(r), (subnet::PreviousSeed{seed(kSeedC), 2}));
  r.epoch = 0;
  EXPECT_EQ(subnet::previous_seed(r), std::nullopt);
  r.epoch = 3;
  r.prev_seed_hex = "00";
  r.seed_hex = "zz";
  r.admin_seed_hex.reset();
  EXPECT_EQ(subnet::previous_seed(r), std::nullopt);
  EXPECT_EQ(subnet::current_seed(r), std::nullopt);
  EXPECT_EQ(subnet::admin_seed(r), std::nullopt);
  r.prev_seed_hex.reset();
  EXPECT_EQ(subnet::previous_seed(r), std::nullopt);
}

TEST(SubnetSeeds, Codec) {
  const std::string upper = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
  auto s = subnet::decode_seed_hex(upper);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 0xa0);
  EXPECT_EQ((*s)[19], 0xb3);
  EXPECT_EQ(subnet::encode_seed_hex(*s), kSeedB);
  const std::string bad[] = {upper.substr(0, 38), upper + "00", upper.substr(0, 39) + "g", "", " " + upper.substr(1),
                             upper.substr(0, 39) + "+"};
  for (const auto& t : bad) EXPECT_EQ(subnet::decode_seed_hex(t), std::nullopt) << t;
  const auto a = subnet::generate_seed();
  const auto b = subnet::generate_seed();
  EXPECT_NE(a, b);
  EXPECT_EQ(subnet::decode_seed_hex(subnet::encode_seed_hex(a)), a);
  EXPECT_TRUE(all_digits(subnet::now_secs_text()));
}

TEST(SubnetDeclaredMode, NoteAndAdopt) {
  subnet::SubnetStore s;
  s.subnets.push_back(held("lab", 1));  // mode closed
  auto& r = s.subnets[0];
  // Equal to the adopted mode with nothing pending: no change.
  EXPECT_FALSE(*subnet::note_declared_mode(s, "lab", Mode::Closed, 5));
  EXPECT_EQ(r.declared_seen, std::nullopt);
  // A differing declaration waits; seen again later it is a change each time.
  EXPECT_TRUE(*subnet::note_declared_mode(s, "lab", Mode::Open, 10));
  EXPECT_EQ(r.declared_seen, (subnet::DeclaredSeen{Mode::Open, 10}));
  EXPECT_TRUE(*subnet::note_declared_mode(s, "lab", Mode::Open, 11));
  EXPECT_EQ(r.declared_seen, (subnet::DeclaredSeen{Mode::Open, 11}));
  EXPECT_FALSE(*subnet::note_declared_mode(s, "lab", Mode::Open, 11));
  // The adopted mode declared again clears what was pending.
  EXPECT_TRUE(*subnet::note_declared_mode(s, "lab", Mode::Closed, 12));
  EXPECT_EQ(r.declared_seen, std::nullopt);
  EXPECT_EQ(r.mode, Mode::Closed);

  EXPECT_EQ(*subnet::adopt_declared_mode(s, "lab"), std::nullopt);
  EXPECT_EQ(r.mode, Mode::Closed);
  ASSERT_TRUE(*subnet::note_declared_mode(s, "lab", Mode::Open, 13));
  EXPECT_EQ(*subnet::adopt_declared_mode(s, "lab"), Mode::Open);
  EXPECT_EQ(r.mode, Mode::Open);
  EXPECT_EQ(r.declared_seen, std::nullopt);

  // A record without a mode takes any declaration as pending.
  r.mode.reset();
  EXPECT_TRUE(*subnet::note_declared_mode(s, "lab", Mode::Open, 14));
  EXPECT_EQ(r.declared_seen, (subnet::DeclaredSeen{Mode::Open, 14}));

  EXPECT_EQ(subnet::note_declared_mode(s, "x", Mode::Open, 1).error(), (SubnetError{Kind::NotFound, "x"}));
  EXPECT_EQ(subnet::adopt_declared_mode(s, "x").error(), (SubnetError{Kind::NotFound, "x"}));
}

TEST(SubnetRemove, TakesEveryRecordOfTheName) {
  subnet::SubnetStore s;
  for (const char* n : {"a", "lab", "b", "lab", "c"}) s.subnets.push_back(held(n, 1));
  EXPECT_TRUE(subnet::remove_subnet(s, "lab"));
  ASSERT_EQ(s.subnets.size(), 3u);
  EXPECT_EQ(s.subnets[0].name, "a");
  EXPECT_EQ(s.subnets[1].name, "b");
  EXPECT_EQ(s.subnets[2].name, "c");
  EXPECT_FALSE(subnet::remove_subnet(s, "lab"));
  EXPECT_FALSE(subnet::remove_subnet(s, "A"));
}

TEST(SubnetUpdate, SavesOnlyWhenTheChangeSaysSo) {
  TempDir d;
  const auto file = d.path() / "identity" / "subnet.json";
  auto create = [](subnet::SubnetStore& s) -> std::expected<bool, SubnetError> {
    if (auto r = subnet::create_subnet(s, "lab", Mode::Open); !r) return std::unexpected(r.error());
    return true;
  };
  EXPECT_EQ(subnet::update_subnet_store_at(file, create), true);
  ASSERT_EQ(subnet::load_subnet_store_from(file).subnets.size(), 1u);
  const auto saved = read_file(file);
  auto again = subnet::update_subnet_store_at(file, create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "subnet already exists: lab");
  EXPECT_EQ(subnet::update_subnet_store_at(file,
                                           [](subnet::SubnetStore& s) -> std::expected<bool, SubnetError> {
                                             s.subnets.clear();
                                             return false;
                                           }),
            false);
  EXPECT_EQ(read_file(file), saved);
}

TEST(SubnetUpdate, HoldsTheLockFromLoadToSave) {
  TempDir d;
  const auto file = d.path() / "subnet.json";
  auto seen = subnet::update_subnet_store_at(file, [&](subnet::SubnetStore&) -> std::expected<bool, SubnetError> {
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

  // Writers that overlap lose nothing of each other's changes.
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto r = subnet::update_subnet_store_at(file, [&](subnet::SubnetStore& s) -> std::expected<bool, SubnetError> {
        auto made = subnet::create_subnet(s, "s" + std::to_string(i), Mode::Open);
        if (!made) return std::unexpected(made.error());
        return true;
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : writers) t.join();
  auto s = subnet::load_subnet_store_from(file);
  EXPECT_EQ(s.subnets.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(subnet::find_subnet(s, "s" + std::to_string(i))) << i;
}

TEST(SubnetStoreNotice, SetAsideNoticeNeverQuotesASeed) {
  TempDir d;
  const auto file = d.path() / "subnet.json";
  const std::string secret = kSeedC;
  const std::string docs[] = {
      R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":")" + secret + R"(","created":"1"}]})",
      R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1,"created":"1","mode":")" + secret + R"("}]})",
      R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1,"created":"1","declared_seen":")" + secret + R"("}]})",
      R"({"subnets":[["lab",")" + secret + R"(",")" + secret + R"("]]})",
  };
  for (const auto& doc : docs) {
    write_file(file, doc);
    emit::Capture notices;
    EXPECT_EQ(subnet::load_subnet_store_from(file), subnet::SubnetStore{});
    ASSERT_EQ(notices.lines().size(), 1u) << doc;
    EXPECT_EQ(notices.text().find(secret), std::string::npos) << notices.text();
    EXPECT_NE(notices.text().find(" at line 1 column "), std::string::npos) << notices.text();
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  }
  // A missing field keeps its name in the notice.
  write_file(file, R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1}]})");
  emit::Capture notices;
  EXPECT_EQ(subnet::load_subnet_store_from(file), subnet::SubnetStore{});
  EXPECT_NE(notices.text().find("missing field `created`"), std::string::npos) << notices.text();
}

// The document forms, pinned: a created record, a joined one without admin
// seed or posture, and every field present at the largest epoch.
TEST(SubnetDocument, GoldenForms) {
  subnet::SubnetRecord created = held("lab", 1);
  subnet::SubnetRecord joined;
  joined.name = "field";
  joined.seed_hex = kSeedA;
  joined.epoch = 7;
  joined.created = "1760000001";
  subnet::SubnetRecord full = held("lab", kMaxEpoch);
  full.seed_hex = kSeedC;
  full.prev_seed_hex = kSeedA;
  full.mode = Mode::Open;
  full.declared_seen = subnet::DeclaredSeen{Mode::Closed, 1760000000123};
  full.user = "ana";
  full.hide_new_endpoints = true;

  struct Case {
    const char* golden;
    subnet::SubnetStore store;
  } cases[] = {
      {"subnet/empty.json", {}},
      {"subnet/created.json", {{created}}},
      {"subnet/joined.json", {{joined}}},
      {"subnet/full.json", {{full, joined}}},
  };
  TempDir d;
  const auto file = d.path() / "subnet.json";
  for (const auto& c : cases) {
    const std::string want = golden(c.golden);
    ASSERT_FALSE(want.empty()) << c.golden;
    ASSERT_TRUE(subnet::save_subnet_store_to(c.store, file));
    EXPECT_EQ(read_file(file), want) << c.golden;
    EXPECT_EQ(subnet::load_subnet_store_from(file), c.store) << c.golden;
  }
}

}  // namespace
}  // namespace kiv::test

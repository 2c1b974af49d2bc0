// The seal store: its document, minting, tokens, the signed payload,
// insertion and the minter's subnet.
#include "store/node/seal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/crypto.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using seal::SealInsertOutcome;
using seal::SealRecord;
using seal::SealStore;

SealRecord totp_seal(std::string token, std::string minter = "lab:agent-1@0a1b2c3d") {
  return SealRecord{std::move(token), std::string(64, 'e'), std::move(minter), 1700000000123, "totp", std::nullopt};
}

TEST(SealStore, SavedDocumentIsPrettyInFieldOrderWithoutAbsentSignature) {
  ScopedHome home;
  SealStore store;
  store.records.push_back(totp_seal("23456789ab"));
  SealRecord signed_seal = totp_seal("cdefghjkmn");
  signed_seal.ceremony_kind = "fido2";
  signed_seal.signature_hex = "beef";
  store.records.push_back(signed_seal);
  ASSERT_TRUE(seal::save_seal_store(store));
  EXPECT_EQ(perch::seals_path(), home.path() / "identity" / "trust" / "seals.json");
  const std::string hash(64, 'e');
  EXPECT_EQ(read_file(perch::seals_path()), R"({
  "records": [
    {
      "token": "23456789ab",
      "content_hash": ")" + hash + R"(",
      "minter": "lab:agent-1@0a1b2c3d",
      "minted_at": 1700000000123,
      "ceremony_kind": "totp"
    },
    {
      "token": "cdefghjkmn",
      "content_hash": ")" + hash + R"(",
      "minter": "lab:agent-1@0a1b2c3d",
      "minted_at": 1700000000123,
      "ceremony_kind": "fido2",
      "signature_hex": "beef"
    }
  ]
})");
  EXPECT_EQ(seal::load_seal_store(), store);

  ASSERT_TRUE(seal::save_seal_store(SealStore{}));
  EXPECT_EQ(read_file(perch::seals_path()), "{\n  \"records\": []\n}");
}

TEST(SealStore, LenientKeysAndNullSignature) {
  TempDir d;
  const auto file = d.path() / "seals.json";
  write_file(file, "{}");
  EXPECT_EQ(seal::load_seal_store_from(file), SealStore{});
  write_file(file, R"({"x":[1],"records":[{"token":"t","content_hash":"h","minter":"m","minted_at":5,)"
                   R"("ceremony_kind":"totp","signature_hex":null,"extra":{}}]})");
  const SealStore s = seal::load_seal_store_from(file);
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0], (SealRecord{"t", "h", "m", 5, "totp", std::nullopt}));
  ASSERT_TRUE(seal::save_seal_store_to(s, file));
  EXPECT_EQ(read_file(file)->find("extra"), std::string::npos);
  EXPECT_EQ(read_file(file)->find("signature_hex"), std::string::npos);
}

TEST(SealStore, UnparsableDocumentsLoadEmptyAndAreSetAside) {
  TempDir d;
  const auto file = d.path() / "seals.json";
  const std::string record_head = R"({"records":[{"token":"t","content_hash":"h","minter":"m",)";
  const std::string bad[] = {
      record_head + R"("ceremony_kind":"totp"}]})",                  // no minted_at
      record_head + R"("minted_at":-1,"ceremony_kind":"totp"}]})",   // negative
      record_head + R"("minted_at":1.5,"ceremony_kind":"totp"}]})",  // fractional
      record_head + R"("minted_at":1,"minted_at":1,"ceremony_kind":"totp"}]})",
      "{\"records\":",
      "\xff",
  };
  for (const std::string& text : bad) {
    write_file(file, text);
    emit::Capture notices;
    EXPECT_EQ(seal::load_seal_store_from(file), SealStore{}) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    EXPECT_EQ(notices.lines().size(), 1u) << text;
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  }
  emit::Capture quiet;
  EXPECT_EQ(seal::load_seal_store_from(d.path() / "missing.json"), SealStore{});
  EXPECT_EQ(quiet.text(), "");
}

TEST(SealStore, InsertKeepsTheFirstSealOfAToken) {
  SealStore store;
  EXPECT_EQ(seal::insert_seal(store, totp_seal("23456789ab")), SealInsertOutcome::Added);
  EXPECT_EQ(seal::insert_seal(store, totp_seal("23456789ab")), SealInsertOutcome::Identical);
  SealRecord other = totp_seal("23456789ab");
  other.minted_at += 1;
  EXPECT_EQ(seal::insert_seal(store, other), SealInsertOutcome::Differs);
  EXPECT_EQ(seal::insert_seal(store, totp_seal("cdefghjkmn")), SealInsertOutcome::Added);
  ASSERT_EQ(store.records.size(), 2u);
  EXPECT_EQ(store.records[0], totp_seal("23456789ab"));
  EXPECT_EQ(seal::find_seal(store, "cdefghjkmn"), &store.records[1]);
  EXPECT_EQ(seal::find_seal(store, "CDEFGHJKMN"), nullptr);
}

TEST(SealStore, MinterSubnet) {
  const struct {
    std::string minter;
    bool parses;
    std::optional<std::string> subnet;
  } cases[] = {
      {"lab:agent-1@0a1b2c3d", true, "lab"},
      {"Lab:agent-1", true, "Lab"},
      {"agent-1@0a1b2c3d", true, std::nullopt},  // no subnet qualifier
      {"agent-1", true, std::nullopt},
      {"lab:bad id@0a1b2c3d", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const SealRecord r = totp_seal("23456789ab", c.minter);
    EXPECT_EQ(seal::seal_minter_address(r).has_value(), c.parses) << c.minter;
    EXPECT_EQ(seal::seal_minter_subnet(r), c.subnet) << c.minter;
  }
  EXPECT_EQ(seal::seal_minter_address(totp_seal("23456789ab")), (addr::Address{"agent-1", "lab", "0a1b2c3d"}));
}

TEST(SealStore, MintRefusesEmptyContentAndMintersNotFullyQualified) {
  const std::string prefix = "minter must be fully qualified subnet:endpoint@node (";
  const struct {
    std::string content;
    std::string minter;
    std::string error;
  } cases[] = {
      {"", "lab:agent-1@0a1b2c3d", "refusing to seal empty content"},
      {"", "agent-1", "refusing to seal empty content"},  // content is checked first
      {"text", "lab:agent-1", prefix + "a qualifier is missing)"},
      {"text", "agent-1@0a1b2c3d", prefix + "a qualifier is missing)"},
      {"text", "agent-1", prefix + "a qualifier is missing)"},
      {"text", "lab:bad id@0a1b2c3d", prefix + addr::parse_address("lab:bad id@0a1b2c3d").error().text() + ")"},
      {"text", "lab:agent-1@", prefix + "invalid node qualifier: endpoint id must not be empty)"},
  };
  for (const auto& c : cases) {
    SealStore store;
    store.records.push_back(totp_seal("23456789ab"));
    const SealStore before = store;
    auto minted = seal::mint_seal(store, c.content, c.minter, "totp", 5);
    ASSERT_FALSE(minted) << c.minter;
    EXPECT_EQ(minted.error().text(), c.error) << c.minter;
    EXPECT_EQ(store, before) << c.minter;
  }
}

TEST(SealStore, MintsTokensOfTheAlphabetThatTheStoreDoesNotHold) {
  SealStore store;
  std::set<std::string> tokens;
  for (int i = 0; i < 300; ++i) {
    auto minted = seal::mint_seal(store, "same content", "lab:agent-1@0a1b2c3d", "totp", 1700000000123);
    ASSERT_TRUE(minted) << minted.error().text();
    EXPECT_EQ(minted->token.size(), 10u);
    EXPECT_TRUE(seal::is_seal_token(minted->token)) << minted->token;
    EXPECT_EQ(minted->token.find_first_of("01ilou"), std::string::npos) << minted->token;
    tokens.insert(minted->token);
    EXPECT_EQ(store.records.back(), *minted);
  }
  EXPECT_EQ(tokens.size(), 300u);
  ASSERT_EQ(store.records.size(), 300u);
  EXPECT_EQ(store.records[0].content_hash, store.records[1].content_hash);
  EXPECT_EQ(store.records[0].minter, "lab:agent-1@0a1b2c3d");
  EXPECT_EQ(store.records[0].ceremony_kind, "totp");
  EXPECT_EQ(store.records[0].signature_hex, std::nullopt);
}

TEST(SealStore, Fido2MintCarriesTheSignatureAndTheSignedTime) {
  SealStore store;
  auto minted = seal::mint_fido2_seal(store, "abc", "lab:agent-1@0a1b2c3d", 42, "c0ffee");
  ASSERT_TRUE(minted) << minted.error().text();
  EXPECT_EQ(*minted, (SealRecord{minted->token, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                                 "lab:agent-1@0a1b2c3d", 42, "fido2", "c0ffee"}));
  EXPECT_EQ(store.records, std::vector{*minted});
}

TEST(SealStore, ContentHashIsTheSha256OfTheBytes) {
  EXPECT_EQ(seal::content_hash_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(seal::content_hash_hex(std::string("a\0b", 3)), seal::content_hash_hex("a"));
}

TEST(SealStore, TokenForm) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"2345678", false},      {"23456789", true},     {"23456789a", true},   {"23456789ab", true},
      {"23456789abc", false},  {"", false},            {"2345678A", false},   {"23456780", false},
      {"23456781", false},     {"2345678i", false},    {"2345678l", false},   {"2345678o", false},
      {"2345678u", false},     {"zyxwvtsr", true},     {"2345678 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(seal::is_seal_token(c.text), c.ok) << c.text;
}

// Peers rebuild this text to check a seal's signature, so its form and the
// signing label must never change.
TEST(SealStore, Fido2PayloadIsPinned) {
  const std::string payload = seal::fido2_payload(seal::content_hash_hex("abc"), "lab:agent-1@0a1b2c3d", 1700000000123);
  EXPECT_EQ(payload, golden("seal/fido2_payload.txt"));
  EXPECT_EQ(payload, std::string(crypto::kSealSigningLabel) + "\n" + seal::content_hash_hex("abc") +
                         "\nlab:agent-1@0a1b2c3d\n1700000000123\n");
  const std::string at_zero = seal::fido2_payload("h", "m", 0);
  EXPECT_TRUE(at_zero.ends_with("\nh\nm\n0\n")) << at_zero;
}

TEST(SealStore, PeerSentSealNeverReplacesAHeldOne) {
  ScopedHome home;
  SealStore store;
  auto minted = seal::mint_seal(store, "ours", "lab:agent-1@0a1b2c3d", "totp", 7);
  ASSERT_TRUE(minted);
  ASSERT_TRUE(seal::save_seal_store(store));
  SealStore loaded = seal::load_seal_store();
  SealRecord forged = *minted;
  forged.content_hash = seal::content_hash_hex("theirs");
  EXPECT_EQ(seal::insert_seal(loaded, forged), SealInsertOutcome::Differs);
  EXPECT_EQ(loaded, store);
}

TEST(SealStore, StoreLockExcludesOtherHolders) {
  ScopedHome home;
  std::optional<flock::LockFile> held;
  {
    auto l = seal::lock_seal_stores();
    ASSERT_TRUE(l) << l.error().text();
    held = std::move(*l);
  }
  EXPECT_EQ(held->path(), home.path() / "identity" / "trust" / "seals.json.lock");
  auto other = flock::LockFile::open(held->path());
  ASSERT_TRUE(other);
  auto busy = other->try_lock();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(flock::held_elsewhere(busy.error()));
  held.reset();
  EXPECT_TRUE(other->try_lock());
}

}  // namespace
}  // namespace kiv::test

// Seal replication records: exact line texts and the reading rules of the
// kind-tagged family.
#include "net/sealmsg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::sealmsg {
namespace {

using ndjson::drain_seal_wire_records;
using ndjson::write_seal_wire_record;

const seal::SealRecord kSeal{"23456789ab", "0f", "lab:agent-1@0a1b2c3d", 1700000000123, "totp", std::nullopt};
const seal::SealRecord kSignedSeal{"cdefghjkmn", "0f", "lab:agent-1@0a1b2c3d", 7, "fido2", "beef"};
const enroll::EnrollmentRecord kEnrol{"3082", "0a1b2c3d", "lab", 1700000000456, "hello-kcm-rs256"};

constexpr std::string_view kSealLine =
    R"({"kind":"seal","record":{"token":"23456789ab","content_hash":"0f","minter":"lab:agent-1@0a1b2c3d",)"
    R"("minted_at":1700000000123,"ceremony_kind":"totp"}})";
constexpr std::string_view kSignedLine =
    R"({"kind":"seal","record":{"token":"cdefghjkmn","content_hash":"0f","minter":"lab:agent-1@0a1b2c3d",)"
    R"("minted_at":7,"ceremony_kind":"fido2","signature_hex":"beef"}})";
constexpr std::string_view kEnrolLine =
    R"({"kind":"seal_enrollment","record":{"pubkey_hex":"3082","node":"0a1b2c3d","subnet":"lab",)"
    R"("enrolled_at":1700000000456,"backend_kind":"hello-kcm-rs256"}})";

std::vector<SealWireRecord> read_lines(const std::string& text) {
  ndjson::LineReader<SealWireRecord> r;
  return drain_seal_wire_records(r, text);
}

TEST(SealWire, ExactLines) {
  EXPECT_EQ(write_seal_wire_record(kSeal), std::string(kSealLine) + "\n");
  EXPECT_EQ(write_seal_wire_record(kSignedSeal), std::string(kSignedLine) + "\n");
  EXPECT_EQ(write_seal_wire_record(kEnrol), std::string(kEnrolLine) + "\n");
}

TEST(SealWire, RoundTrip) {
  const std::vector<SealWireRecord> all{kSeal, kEnrol, kSignedSeal};
  std::string text;
  for (const auto& r : all) text += write_seal_wire_record(r);
  EXPECT_EQ(read_lines(text), all);
}

TEST(SealWire, ReadableForms) {
  const struct {
    std::string line;
    SealWireRecord want;
  } cases[] = {
      {R"({"record":{"token":"23456789ab","content_hash":"0f","minter":"lab:agent-1@0a1b2c3d",)"
       R"("minted_at":1700000000123,"ceremony_kind":"totp","signature_hex":null},"kind":"seal","x":[]})",
       kSeal},  // kind last, null signature, unknown key
      {R"(["seal_enrollment",["3082","0a1b2c3d","lab",1700000000456,"hello-kcm-rs256"]])", kEnrol},  // array form
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.line + "\n"), std::vector{c.want}) << c.line;
}

TEST(SealWire, UnreadableLinesAreDropped) {
  const std::string bad[] = {
      R"({"kind":"seal"})",                // no record
      R"({"kind":"sealed","record":{}})",  // unknown word
      R"({"kind":"seal","kind":"seal","record":{"token":"t","content_hash":"h","minter":"m",)"
      R"("minted_at":1,"ceremony_kind":"totp"}})",  // second kind
      R"({"kind":"seal","record":{"token":"t","content_hash":"h","minter":"m","ceremony_kind":"totp"}})",
      R"({"kind":"seal","record":{"token":"t","token":"t","content_hash":"h","minter":"m",)"
      R"("minted_at":1,"ceremony_kind":"totp"}})",  // nested repeat
      R"({"kind":"seal_enrollment","record":{"pubkey_hex":"ab","node":"n","subnet":"s","enrolled_at":1}})",
      R"({"kind":"seal_enrollment","record":)" + std::string(kSealLine.substr(24)),  // a seal as an enrolment
      R"({"kind":"SEAL","record":{}})",
  };
  for (const std::string& line : bad) {
    EXPECT_EQ(read_lines(line + "\n" + std::string(kEnrolLine) + "\n"), std::vector<SealWireRecord>{kEnrol}) << line;
  }
}

}  // namespace
}  // namespace kiv::sealmsg

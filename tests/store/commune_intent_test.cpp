#include "store/endpoint/commune_intent.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(CommuneIntent, WriteReadClearPretty) {
  TempDir tmp;
  const commune_intent::CommuneIntent intent{"pulse", 10000, 5};
  commune_intent::write_commune_intent(tmp.path() / "perch", intent);
  EXPECT_EQ(read_file(tmp.path() / "perch" / "commune-intent.json"),
            "{\n  \"trigger\": \"pulse\",\n  \"started_ms\": 10000,\n  \"budget_secs\": 5\n}");
  EXPECT_EQ(commune_intent::read_commune_intent(tmp.path() / "perch"), intent);
  commune_intent::clear_commune_intent(tmp.path() / "perch");
  commune_intent::clear_commune_intent(tmp.path() / "perch");
  EXPECT_FALSE(commune_intent::read_commune_intent(tmp.path() / "perch"));
}

TEST(CommuneIntent, UncreatableDirectoryIsQuiet) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  commune_intent::write_commune_intent(tmp.path() / "file" / "perch", {"pulse", 1, 1});
  EXPECT_FALSE(fs::exists(tmp.path() / "file" / "perch"));
}

TEST(CommuneIntent, Expiry) {
  const commune_intent::CommuneIntent intent{"pulse", 10000, 5};
  EXPECT_FALSE(commune_intent::intent_expired(intent, 15000));
  EXPECT_TRUE(commune_intent::intent_expired(intent, 15001));
  EXPECT_FALSE(commune_intent::intent_expired(intent, 9000));
  const commune_intent::CommuneIntent forever{"pulse", 0, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_FALSE(commune_intent::intent_expired(forever, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(commune_intent::intent_unfulfilled(intent, 1'000'000, true));
  EXPECT_TRUE(commune_intent::intent_unfulfilled(intent, 1'000'000, false));
}

}  // namespace
}  // namespace kiv

// The spawn gate's claims and their release.
#include "daemon/spawngate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kiv::test {
namespace {

using spawngate::SpawnGate;
using spawngate::SpawnGateEntry;

TEST(SpawnGate, ClaimHoldsTheEntryUntilReleased) {
  SpawnGate gate;
  {
    auto claim = gate.claim("a");
    auto e = gate.entry("a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->phase, "gate_claimed");
    EXPECT_EQ(e->gen, claim.gen());
    EXPECT_TRUE(gate.report_phase(claim, "spawning"));
    EXPECT_EQ(gate.entry("a")->phase, "spawning");
  }
  EXPECT_FALSE(gate.entry("a"));
}

TEST(SpawnGate, GenerationsIncreaseAndEachEndpointIsItsOwn) {
  SpawnGate gate;
  auto a = gate.claim("a");
  auto b = gate.claim("b");
  EXPECT_LT(a.gen(), b.gen());
  EXPECT_TRUE(gate.entry("a"));
  EXPECT_TRUE(gate.entry("b"));
}

TEST(SpawnGate, ReleaseLeavesATakenOverEntryInPlace) {
  SpawnGate gate;
  std::optional<spawngate::SpawnClaim> old(gate.claim("a"));
  auto taker = gate.try_claim("a", [](const SpawnGateEntry* e) { return e != nullptr && e->phase == "gate_claimed"; });
  ASSERT_TRUE(taker);
  EXPECT_FALSE(gate.report_phase(*old, "late"));  // no longer its entry
  old.reset();
  auto e = gate.entry("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->gen, taker->gen());
}

TEST(SpawnGate, DeclinedClaimChangesNothing) {
  SpawnGate gate;
  auto held = gate.claim("a");
  EXPECT_FALSE(gate.try_claim("a", [](const SpawnGateEntry* e) { return e == nullptr; }));
  EXPECT_EQ(gate.entry("a")->gen, held.gen());
}

TEST(SpawnGate, ReleaseOfAGoneEntryDoesNothing) {
  SpawnGate gate;
  auto a = gate.claim("a");
  {
    auto b = gate.claim("a");  // takes it over, then goes
  }
  EXPECT_FALSE(gate.entry("a"));
  // `a` leaves here with nothing to remove.
}

TEST(SpawnGate, ReleaseWorksAfterAFailedHolderOfTheLock) {
  SpawnGate gate;
  auto claim = gate.claim("a");
  EXPECT_THROW(gate.try_claim("b", [](const SpawnGateEntry*) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(gate.entry("b"));
  { auto moved = std::move(claim); }
  EXPECT_FALSE(gate.entry("a"));
}

}  // namespace
}  // namespace kiv::test

// The seal feed: the body the pump sends for one subnet, and the merge step
// run over received records.
#include "net/sealfeed.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kiv::sealfeed {
namespace {

using enroll::EnrollInsertOutcome;
using seal::SealInsertOutcome;

seal::SealRecord seal_by(std::string token, std::string minter) {
  return seal::SealRecord{std::move(token), "0f", std::move(minter), 1, "totp", std::nullopt};
}
enroll::EnrollmentRecord enrolment(std::string node, std::string subnet) {
  return enroll::EnrollmentRecord{"3082", std::move(node), std::move(subnet), 2, "hello-kcm-rs256"};
}
std::string line(const SealWireRecord& r) { return ndjson::write_seal_wire_record(r); }

TEST(SealFeedBody, SubnetQualifierIsCaseSensitive) {
  seal::SealStore seals;
  seals.records.push_back(seal_by("23456789ab", "lab:agent-1@0a1b2c3d"));
  EXPECT_EQ(seal_feed_body(seals, {}, "lab"), line(seals.records[0]));
  EXPECT_EQ(seal_feed_body(seals, {}, "Lab"), "");
}

TEST(SealFeedBody, MintersWithoutASubnetAreInNoFeed) {
  seal::SealStore seals;
  seals.records.push_back(seal_by("23456789ab", "agent-1@0a1b2c3d"));     // no subnet qualifier
  seals.records.push_back(seal_by("cdefghjkmn", "lab:bad id@0a1b2c3d"));  // does not parse
  seals.records.push_back(seal_by("pqrstvwxyz", ""));
  for (std::string_view subnet : {"lab", "", "agent-1", "0a1b2c3d"}) {
    EXPECT_EQ(seal_feed_body(seals, {}, subnet), "") << subnet;
  }
}

TEST(SealFeedBody, EmptyWithNothingOfTheSubnet) {
  seal::SealStore seals;
  seals.records.push_back(seal_by("23456789ab", "ops:agent-1@0a1b2c3d"));
  enroll::EnrollStore enrolls;
  enrolls.records.push_back(enrolment("0a1b2c3d", "ops"));
  EXPECT_EQ(seal_feed_body({}, {}, "lab"), "");
  EXPECT_EQ(seal_feed_body(seals, enrolls, "lab"), "");
}

TEST(SealFeedBody, SealsInStoreOrderThenEnrolments) {
  seal::SealStore seals;
  enroll::EnrollStore enrolls;
  enrolls.records.push_back(enrolment("0a1b2c3d", "lab"));
  enrolls.records.push_back(enrolment("0a1b2c3d", "ops"));
  seals.records.push_back(seal_by("zzzzzzzzzz", "lab:agent-2@0a1b2c3d"));
  seals.records.push_back(seal_by("mmmmmmmmmm", "ops:agent-1@0a1b2c3d"));
  seals.records.push_back(seal_by("2222222222", "lab:agent-1@99999999"));
  const std::string body = seal_feed_body(seals, enrolls, "lab");
  EXPECT_EQ(body, line(seals.records[0]) + line(seals.records[2]) + line(enrolls.records[0]));
  ndjson::LineReader<SealWireRecord> reader;
  EXPECT_EQ(ndjson::drain_seal_wire_records(reader, body),
            (std::vector<SealWireRecord>{seals.records[0], seals.records[2], enrolls.records[0]}));
}

TEST(SealFeedApply, OutcomesInRecordOrder) {
  seal::SealStore seals;
  seals.records.push_back(seal_by("23456789ab", "lab:agent-1@0a1b2c3d"));
  enroll::EnrollStore enrolls;
  const std::set<std::string, std::less<>> admitted_subnets{"lab"};
  auto merge = [&](const SealWireRecord& r, seal::SealStore& s, enroll::EnrollStore& e) {
    return merge_seal_record(r, s, e, [&](std::string_view subnet) { return admitted_subnets.contains(subnet); });
  };
  seal::SealRecord changed = seals.records[0];
  changed.content_hash = "ff";
  const std::vector<SealWireRecord> received{
      seal_by("cdefghjkmn", "lab:agent-2@0a1b2c3d"),  // new
      seals.records[0],                               // held unchanged
      changed,                                        // held token, other content
      seal_by("pqrstvwxyz", "ops:agent-2@0a1b2c3d"),  // subnet not admitted
      seal_by("2345678923", "agent-2@0a1b2c3d"),      // no subnet
      enrolment("0a1b2c3d", ""),                      // empty subnet
      enrolment("0a1b2c3d", "lab"),                   // new
      enrolment("0a1b2c3d", "lab"),                   // now held
      enrolment("0a1b2c3d", "ops"),                   // subnet not admitted
  };
  const std::vector<MergeOutcome> want{
      SealInsertOutcome::Added,
      SealInsertOutcome::Identical,
      SealInsertOutcome::Differs,
      Dropped{},
      Dropped{},
      Dropped{},
      EnrollInsertOutcome::Added,
      EnrollInsertOutcome::Identical,
      Dropped{},
  };
  EXPECT_EQ(apply_seal_feed(seals, enrolls, received, merge), want);
  ASSERT_EQ(seals.records.size(), 2u);
  EXPECT_EQ(seals.records[0].content_hash, "0f");  // the first seal of a token stays
  EXPECT_EQ(seals.records[1].token, "cdefghjkmn");
  EXPECT_EQ(enrolls.records, (std::vector{enrolment("0a1b2c3d", "lab")}));
}

TEST(SealFeedApply, RecordsWithoutASubnetAreDroppedWhateverTheMembership) {
  seal::SealStore seals;
  enroll::EnrollStore enrolls;
  std::vector<std::string> asked;
  auto admit_all = [&](std::string_view subnet) {
    asked.emplace_back(subnet);
    return true;
  };
  for (const SealWireRecord& r :
       std::vector<SealWireRecord>{enrolment("0a1b2c3d", ""), seal_by("t", "agent-1@n"), seal_by("u", "lab:bad id")}) {
    EXPECT_EQ(merge_seal_record(r, seals, enrolls, admit_all), MergeOutcome{Dropped{}});
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(merge_seal_record(enrolment("0a1b2c3d", "x"), seals, enrolls, admit_all),
            MergeOutcome{EnrollInsertOutcome::Added});
  EXPECT_EQ(asked, std::vector<std::string>{"x"});
  EXPECT_TRUE(seals.records.empty());
}

TEST(SealFeedApply, TheMergeStepSeesEveryRecordOnce) {
  seal::SealStore seals;
  enroll::EnrollStore enrolls;
  std::vector<std::string> seen;
  auto merge = [&](const SealWireRecord& r, seal::SealStore&, enroll::EnrollStore&) -> MergeOutcome {
    seen.push_back(record_subnet(r).value_or("-"));
    return Dropped{};
  };
  const std::vector<SealWireRecord> received{enrolment("n", "b"), seal_by("t", "a:x@y"), seal_by("u", "x")};
  EXPECT_EQ(apply_seal_feed(seals, enrolls, received, merge).size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a", "-"}));
  EXPECT_TRUE(apply_seal_feed(seals, enrolls, {}, merge).empty());
}

}  // namespace
}  // namespace kiv::sealfeed

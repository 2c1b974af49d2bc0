// Notification replication records: exact line texts and the row's reading
// rules.
#include "net/notifmsg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::notifmsg {
namespace {

using ndjson::drain_notif_records;
using ndjson::write_notif_record;

notif::NotifRow row() {
  notif::NotifRow r;
  r.notif_id = "abcd:7";
  r.subnet = "lab";
  r.kind = "agent";
  r.from_id = "agent-1";
  r.body = "build is green";
  r.created_ms = 1700000000000;
  r.seen = {"alice", "bob"};
  r.last_surfaced_ms = 1700000000500;
  return r;
}

constexpr std::string_view kLine =
    R"({"kind":"row","row":{"notif_id":"abcd:7","subnet":"lab","kind":"agent","from_id":"agent-1",)"
    R"("body":"build is green","created_ms":1700000000000,"dismissed":false,"seen":["alice","bob"],)"
    R"("last_surfaced_ms":1700000000500}})";

std::vector<NotifRecord> read_lines(const std::string& text) {
  ndjson::LineReader<NotifRecord> r;
  return drain_notif_records(r, text);
}

TEST(NotifWire, ExactLineLeavesOutSubnetScopeAndAbsentValues) {
  EXPECT_EQ(write_notif_record({row()}), std::string(kLine) + "\n");

  notif::NotifRow full = row();
  full.to_id = "agent-2";
  full.dismissed = true;
  full.coalesce_key = "ci:build";
  full.expires_ms = 9;
  full.seen = {"bob", "alice", "bob"};  // written as a set
  EXPECT_EQ(write_notif_record({full}),
            R"({"kind":"row","row":{"notif_id":"abcd:7","subnet":"lab","kind":"agent","from_id":"agent-1",)"
            R"("to_id":"agent-2","body":"build is green","created_ms":1700000000000,"dismissed":true,)"
            R"("seen":["alice","bob"],"last_surfaced_ms":1700000000500,"coalesce_key":"ci:build","expires_ms":9}})"
            "\n");
  full.seen = {"alice", "bob"};
  EXPECT_EQ(read_lines(write_notif_record({full})), std::vector{NotifRecord{full}});
}

TEST(NotifWire, ReadingRules) {
  notif::NotifRow node = row();
  node.scope = notif::NotifScope::Node;
  const std::string head = R"({"kind":"row","row":{"notif_id":"abcd:7","subnet":"lab","kind":"agent",)"
                           R"("from_id":"agent-1","body":"build is green","created_ms":1700000000000,)"
                           R"("dismissed":false,"last_surfaced_ms":1700000000500,)";
  const struct {
    std::string line;
    std::vector<NotifRecord> want;
  } cases[] = {
      {head + R"("seen":["bob","alice","bob"]}})", {{row()}}},          // repeats collapse
      {head + R"("seen":["alice","bob"],"scope":"node"}})", {{node}}},  // node scope reads
      {head + R"("seen":["alice","bob"],"scope":"subnet","to_id":null}})", {{row()}}},
      {head + R"("seen":["alice","bob"],"scope":"world"}})", {}},  // bad scope
      {head + R"("other":1}})", {}},                               // no seen
      {R"({"kind":"row","row":"text"})", {}},                      // row as a string
      {R"({"kind":"seal","row":{}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.line + "\n"), c.want) << c.line;
}

}  // namespace
}  // namespace kiv::notifmsg

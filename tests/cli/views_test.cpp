// The --json view records (keys, order, null and omit rules, pinned by golden
// files), the view printer, and the rows built from store records.
#include "cli/views/views.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "proto/emit.hpp"
#include "store/trust/grants.hpp"
#include "store/delivery/notif.hpp"
#include "support/support.hpp"

namespace kiv::cli {
namespace {

// ---- Fillings: every field set ----

const std::string kNode = "3f1c9e2a7b4d5e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";

Embedded embedded(std::string_view text) { return nlohmann::ordered_json::parse(text); }

template <class T>
T full();

template <>
WhoamiJson full() {
  return {.id = "ep7", .state = "ready_agent", .ready = true, .alive = false, .unbound = true,
          .description = "reviews pull requests"};
}
template <>
NotifJson full() {
  return {.notif_id = "n1:42", .subnet = "lab", .kind = "alert", .state = "seen:2", .from_id = "ep7",
          .head = "build broke"};
}
template <>
NotifListJson full() {
  return {.notifs = {full<NotifJson>()}};
}
template <>
ShellJson full() {
  return {.id = "sh1", .alias = "build", .adapter = "pwsh", .status = "running"};
}
template <>
ShellListJson full() {
  return {.owner = "ep7", .shells = {full<ShellJson>()}, .instantiable = {"pwsh", "bash"}};
}
template <>
HowToJson full() {
  return {.topic = "send", .topics = {"send", "ring"}, .body = "Use **kiv send**.\n"};
}
template <>
SelfPinJson full() {
  return {.id = "ep7",
          .status = "ONLINE",
          .ready = true,
          .alive = true,
          .unbound = false,
          .description = "reviews pull requests",
          .psyche_host_error = "spawn-failed (1 attempt; 2024-05-01T10:00:00Z)",
          .psyche_role_absent = "no [session.psyche] role declared — psyche turns skipped (since 2024-05-01T10:00:00Z)",
          .translation_fault = "translator exited",
          .host_error = "resume failed",
          .drop_dir = "/home/u/.local/share/kiv-core/drop/ep7"};
}
template <>
EndpointRowJson full() {
  return {.id = "ep9", .node = kNode, .node_label = "desk", .status = "Active", .resources = "gpu box",
          .endpoint_type = "ready_agent", .project = "kiv"};
}
template <>
SubnetGroupJson full() {
  return {.name = "lab", .endpoints = {full<EndpointRowJson>()}};
}
template <>
LocalPerchJson full() {
  return {.id = "ep7", .state = "ready_agent", .address = "127.0.0.1:41234", .ready = true, .alive = true,
          .unbound = false, .project = "kiv", .activity = "idle", .host_error = "resume failed",
          .drop_dir = "/tmp/drop"};
}
template <>
UnlistedRowJson full() {
  return {.id = "ep3", .node = kNode, .provenance = "recent-traffic", .state = "UNLISTED",
          .evidence = "messaged 3m ago", .presence = "listening"};
}
template <>
EndpointListJson full() {
  return {.self = full<SelfPinJson>(), .subnets = {full<SubnetGroupJson>()}, .local = {full<LocalPerchJson>()},
          .unlisted = {full<UnlistedRowJson>()}};
}
template <>
DescriptionJson full() {
  return {.id = "ep7", .description = "reviews pull requests"};
}
template <>
RoleJson full() {
  return {.id = "ep7", .role = "reviewer"};
}
template <>
MonicRowJson full() {
  return {.id = "m1", .triggers = std::vector{embedded(R"({"kind":"sender","pattern":"bob","regex":false})")},
          .text = "bob prefers short replies", .origin = "written here", .set_ms = 1714557600000,
          .unreadable = false};
}
template <>
MonicListJson full() {
  return {.owner = "ep7", .monics = {full<MonicRowJson>()}};
}
template <>
MonicCloneJson full() {
  return {.from = "ep7", .to = "ep8", .copied = {"m1", "m2"}, .kept_existing = {"m3"}};
}
template <>
TrustWarningJson full() {
  return {.owner = "ep7", .overridden = true, .advisory = "be careful\n  - really", .sample = "TRUST WARNING: x"};
}
template <>
AccessTargetJson full() {
  return {.endpoint = "ep7", .locked = true, .open_by_surface_default = {"DISCOVER", "WEB"},
          .entities = {embedded(R"({"kind":"home-node","node":"this node","mode":"all closed"})")}};
}
template <>
AccessRosterJson full() {
  return {.targets = {full<AccessTargetJson>()}};
}
template <>
MonicSpecJson full() {
  return {.id = "m1", .triggers = {embedded(R"({"kind":"content","pattern":"deploy","regex":true})")},
          .text = "ask before deploying"};
}
template <>
NodeRowJson full() {
  return {.node = kNode, .label = "desk", .active = 2, .total = 3, .online = true};
}
template <>
SubnetRowJson full() {
  return {.name = "lab", .node_count = 2, .endpoint_count = 5, .nodes = {full<NodeRowJson>()},
          .declared_mode = "closed", .captured_mode = "MSG open", .pending_declared_mode = "open",
          .pending_seen_ms = 1714557600000};
}
template <>
SubnetStatusJson full() {
  return {.daemon_running = true, .subnets = {full<SubnetRowJson>()},
          .peer_health = embedded(R"({"peers_total":2,"live_peers":1})"), .peer_health_verdict = "degraded",
          .inbound = embedded(R"({"verdict":"missing","fix":"kiv install"})")};
}
template <>
ShowCodeJson full() {
  return {.subnet = "lab", .code = "123456", .otpauth_uri = "otpauth://totp/kiv:lab?secret=ABC"};
}
template <>
GrantJson full() {
  return {.capability = "spawn-shell", .agent = "ep7", .node = kNode, .qualifier = "pwsh"};
}
template <>
GrantListJson full() {
  return {.grants = {full<GrantJson>()}};
}
template <>
DaemonSubnetJson full() {
  return {.name = "lab", .nodes = 2, .endpoints = 5};
}
template <>
DaemonStatusJson full() {
  return {.running = true,
          .pid = "4242",
          .net_up = true,
          .pump_heartbeat_ms = 1714557600000,
          .managed_by = "systemd",
          .managed_active = true,
          .subnets = {full<DaemonSubnetJson>()},
          .local_endpoints = {full<LocalPerchJson>()},
          .broker_image = "0.67.1",
          .broker_stale = false,
          .coordinator_image = "0.67.0",
          .coordinator_stale = true,
          .stall_evict_count = 3,
          .stall_evict_last_ms = 1714557500000,
          .project_index = embedded(R"({"generated_ms":1714557600000,"source_generation":"g7"})"),
          .peer_health = embedded(R"({"peers_total":0,"live_peers":0})"),
          .peer_health_verdict = "idle",
          .self_addr = embedded(R"({"node_id":"ab","direct":["127.0.0.1:4000"]})"),
          .home_relay = "relay.example:443",
          .node_id_hex = kNode};
}
template <>
AdapterJson full() {
  return {.name = "claude", .kind = "harness", .mode = "Copy", .version = "1.4.0",
          .source_dir = "/src/claude-adapter", .active = true};
}
template <>
AdapterListJson full() {
  return {.adapters = {full<AdapterJson>()}};
}
template <>
AdapterHintJson full() {
  return {.keywords = {"deploy", "ship"}, .text = "say hi", .regex = true};
}
template <>
AdapterHintsJson full() {
  return {.adapter = "claude:fast", .hints = {full<AdapterHintJson>()}};
}
template <>
AdapterVersionJson full() {
  return {.adapter = "claude", .version = "1.4.0"};
}
template <>
AdapterServiceListJson full() {
  return {.services = {embedded(R"({"option":"claude","supervised":true,"held":false,"latch":"none"})")}};
}

// ---- Fillings: every optional value missing, every list empty ----

template <class T>
T empty() {
  return T{};
}
template <>
MonicRowJson empty() {
  return {.id = "m1", .unreadable = true};  // how an unreadable monic is listed
}
template <>
SubnetStatusJson empty() {
  return {.inbound = embedded(R"({"verdict":"ok"})")};
}

// ---- Golden files: tests/golden/views/<record>.{full,empty}.json ----

template <class T>
class ViewRecord : public ::testing::Test {};

using Records = ::testing::Types<WhoamiJson, NotifJson, NotifListJson, ShellJson, ShellListJson, HowToJson,
                                 SelfPinJson, EndpointRowJson, SubnetGroupJson, LocalPerchJson, UnlistedRowJson,
                                 EndpointListJson, DescriptionJson, RoleJson, MonicRowJson, MonicListJson,
                                 MonicCloneJson, TrustWarningJson, AccessTargetJson, AccessRosterJson,
                                 MonicSpecJson, NodeRowJson, SubnetRowJson, SubnetStatusJson, ShowCodeJson,
                                 GrantJson, GrantListJson, DaemonSubnetJson, DaemonStatusJson, AdapterJson,
                                 AdapterListJson, AdapterHintJson, AdapterHintsJson, AdapterVersionJson,
                                 AdapterServiceListJson>;

class RecordName {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::string(rec::Record<T>::name);
  }
};
TYPED_TEST_SUITE(ViewRecord, Records, RecordName);

// Golden files are named after their record; the batch input record of
// `endpoint monic add` is filed as MonicInputJson.
template <class T>
std::string golden_name() {
  if constexpr (std::is_same_v<T, MonicSpecJson>) return "MonicInputJson";
  return std::string(rec::Record<T>::name);
}

template <class T>
void expect_golden(const T& record, const std::string& variant) {
  const std::string file = "views/" + golden_name<T>() + "." + variant + ".json";
  const auto text = render_json_document(rec::to_json(record));
  ASSERT_TRUE(text) << text.error();
  const std::string want = test::golden(file);
  ASSERT_FALSE(want.empty()) << "missing golden file " << file;
  EXPECT_EQ(*text, want) << file;
}

TYPED_TEST(ViewRecord, AllValuesSetMatchesGolden) { expect_golden(full<TypeParam>(), "full"); }

TYPED_TEST(ViewRecord, ValuesMissingMatchGolden) { expect_golden(empty<TypeParam>(), "empty"); }

// ---- The printer ----

// Standard output redirected into a temporary file while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written to standard output so far; ends the capture.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST(PrintJson, WritesThePrettyDocumentAndOneLineBreak) {
  emit::Capture notices;
  StdoutCapture out;
  const int code = print_json(RoleJson{.id = "ep7"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.text(), "{\n  \"id\": \"ep7\",\n  \"role\": null\n}\n");
  EXPECT_EQ(notices.text(), "");
}

TEST(PrintJson, PrintsEmptyContainersAndBareLists) {
  EXPECT_EQ(render_json_document(rec::to_json(GrantListJson{})), "{\n  \"grants\": []\n}\n");
  // `node access --json` prints its entities as a bare array.
  const std::vector<Embedded> entities{embedded(R"({"kind":"external-node","node":"n2","rules":1})"),
                                       embedded("{}")};
  EXPECT_EQ(render_json_document(rec::to_json(entities)),
            "[\n  {\n    \"kind\": \"external-node\",\n    \"node\": \"n2\",\n    \"rules\": 1\n  },\n  {}\n]\n");
}

TEST(PrintJson, RefusesTextThatIsNotUtf8AndPrintsNothing) {
  EndpointListJson view;
  view.local.push_back(LocalPerchJson{.id = "ep7", .state = "ready_agent", .drop_dir = "/tmp/\xff"});
  emit::Capture notices;
  StdoutCapture out;
  EXPECT_EQ(print_json(view), 1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(notices.text(), "JSON_ENCODE_FAIL: invalid UTF-8 in the string at /local/0/drop_dir\n");
}

TEST(PrintJson, NamesTheFirstBadPlaceInDocumentOrder) {
  struct Case {
    nlohmann::ordered_json doc;
    std::string error;
  };
  nlohmann::ordered_json bad_key = nlohmann::ordered_json::object();
  bad_key["ok"] = 1;
  bad_key["a/b~c"] = nlohmann::ordered_json::object();
  bad_key["a/b~c"]["k\xc3"] = true;
  const Case cases[] = {
      {nlohmann::ordered_json("\xed\xa0\x80"), "invalid UTF-8 in the string at the document root"},  // a surrogate
      {nlohmann::ordered_json::array({"fine", "\xc0\xaf", "\xff"}), "invalid UTF-8 in the string at /1"},
      {bad_key, "invalid UTF-8 in a key of the object at /a~1b~0c"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_json_document(c.doc).error(), c.error);
  // Well-formed text passes whole, U+FFFD and four-byte characters included.
  EXPECT_EQ(render_json_document(nlohmann::ordered_json("\xef\xbf\xbd \xf0\x9f\x99\x82 \xe3\x81\x82")),
            "\"\xef\xbf\xbd \xf0\x9f\x99\x82 \xe3\x81\x82\"\n");
}

// ---- Rows built from store records ----

TEST(NotifJsonRow, StateAndHeadFollowTheRow) {
  notif::NotifRow row{.notif_id = "n1:7", .subnet = "lab", .kind = "alert", .from_id = "ep7",
                      .body = "first line\nsecond line"};
  struct Case {
    bool dismissed;
    std::vector<std::string> seen;
    std::string state;
  };
  const Case cases[] = {{false, {}, "fresh"}, {false, {"a", "b"}, "seen:2"}, {true, {"a"}, "dismissed"}};
  for (const auto& c : cases) {
    row.dismissed = c.dismissed;
    row.seen = c.seen;
    const NotifJson j = notif_json(row);
    EXPECT_EQ(j.state, c.state);
    EXPECT_EQ(j.head, "first line");
    EXPECT_EQ(j.notif_id, "n1:7");
    EXPECT_EQ(j.from_id, "ep7");
  }
  row.body = "one line only";
  EXPECT_EQ(notif_json(row).head, "one line only");
  row.body = "\nafter an empty first line";
  EXPECT_EQ(notif_json(row).head, "");
}

TEST(GrantJsonRow, CopiesTheRowWithANullQualifier) {
  const grants::GrantRow row{.capability = "remote-exec", .agent = "ep7", .node = "n1"};
  EXPECT_EQ(rec::write_compact(grant_json(row)),
            R"({"capability":"remote-exec","agent":"ep7","node":"n1","qualifier":null})");
}

// ---- The batch input record ----

TEST(MonicSpecJsonRead, ReadsObjectsAndArrays) {
  const auto plain = rec::read<MonicSpecJson>(R"({"id":"m1","text":"t"})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->id, "m1");
  EXPECT_TRUE(plain->triggers.empty());
  EXPECT_EQ(plain->text, "t");

  const auto extra = rec::read<MonicSpecJson>(R"({"text":"t","colour":"red","id":"m1"})");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(extra->id, "m1");
  EXPECT_TRUE(extra->triggers.empty());

  const auto array = rec::read<MonicSpecJson>(R"(["m2",[{"kind":"sender","pattern":"bob"}],"t2"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->id, "m2");
  ASSERT_EQ(array->triggers.size(), 1u);
  EXPECT_EQ(array->triggers[0]["pattern"], "bob");
  EXPECT_EQ(array->text, "t2");

  const auto batch = rec::read<std::vector<MonicSpecJson>>(R"([{"id":"a","text":"x"},["b",[],"y"]])");
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].id, "b");
}

TEST(MonicSpecJsonRead, RefusesWithTheReaderTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"text":"t"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"m1"})", "missing field `text` at line 1 column 11"},
      {R"({"id":"a","id":"b","text":"t"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","triggers":[],"triggers":[],"text":"t"})", "duplicate field `triggers` at line 1 column 34"},
      {R"({"id":"a","text":"t","text":"u"})", "duplicate field `text` at line 1 column 27"},
      {"[]", "invalid length 0, expected struct MonicSpecJson with 3 elements at line 1 column 2"},
      {R"(["m1"])", "invalid length 2, expected struct MonicSpecJson with 3 elements at line 1 column 6"},
      {R"("m1")", "invalid type: string \"m1\", expected struct MonicSpecJson at line 1 column 4"},
      {R"({"id":7,"text":"t"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
  };
  for (const auto& [text, error] : cases) {
    const auto r = rec::read<MonicSpecJson>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

}  // namespace
}  // namespace kiv::cli

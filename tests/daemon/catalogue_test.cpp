#include "daemon/catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "support/support.hpp"

namespace kiv::catalogue {
namespace {

using effect::Minter;

// ---- Writing: every record against its golden file ----

// One record type's samples: the bare record (absent, empty, false and zero
// fields) and filled ones, each written compactly on a line after its label.
struct Golden {
  std::string record;
  std::vector<std::pair<std::string, Json>> samples;
};

template <class R>
Golden golden_of(std::string record, std::vector<std::pair<std::string, R>> samples) {
  Golden g{std::move(record), {}};
  for (auto& [label, r] : samples) g.samples.emplace_back(label, write(r));
  return g;
}

// Writing and reading back gives the same JSON.
template <class R>
std::function<std::string(const Json&)> round_trip() {
  return [](const Json& j) {
    auto r = read<R>(j);
    return r ? json::write_compact(write(*r)) : "error: " + r.error();
  };
}

const Json kAddr = {{"id", std::string(64, 'a')}, {"addrs", Json::array({{{"Ip", "127.0.0.1:4000"}}})}};

std::vector<std::pair<Golden, std::function<std::string(const Json&)>>> golden_table() {
  std::vector<std::pair<Golden, std::function<std::string(const Json&)>>> t;
  auto add = [&]<class R>(std::string name, std::vector<std::pair<std::string, R>> samples) {
    t.emplace_back(golden_of<R>(std::move(name), std::move(samples)), round_trip<R>());
  };
  // Sessions, control and images.
  add("SpawnReq", std::vector<std::pair<std::string, SpawnReq>>{
                      {"bare", {}},
                      {"empty-values", {"", {}, 0, 0, "", std::string(), {}, std::vector<std::string>{}, "", ""}},
                      {"full",
                       {"pwsh", {"-NoLogo", "-c"}, 40, 120, "ep-1", "/w", {{"B", "2"}, {"A", "1"}},
                        std::vector<std::string>{"tr", "--x"}, "claude", "/opt/a"}}});
  add("Spawned", std::vector<std::pair<std::string, Spawned>>{{"bare", {}}, {"full", {7, 4242u}}});
  add("SpawnConflict", std::vector<std::pair<std::string, SpawnConflict>>{{"bare", {}}, {"full", {"ep-1", 7}}});
  add("InputReq", std::vector<std::pair<std::string, InputReq>>{
                      {"bare", {}},
                      {"no-ack", {1, "", std::nullopt, std::nullopt, false}},
                      {"full", {1, "aGk=", 9, Minter::Rc, true}}});
  add("AppliedEvent", std::vector<std::pair<std::string, AppliedEvent>>{{"bare", {}}, {"full", {1, 9, true}}});
  add("KillReq", std::vector<std::pair<std::string, KillReq>>{{"bare", {}}, {"full", {3}}});
  add("ResizeReq", std::vector<std::pair<std::string, ResizeReq>>{{"bare", {}}, {"full", {3, 65535, 80}}});
  add("TeardownReq", std::vector<std::pair<std::string, TeardownReq>>{
                         {"bare", {}}, {"empty-endpoint", {std::nullopt, ""}}, {"full", {3, "ep-1"}}});
  add("SubscribeReq",
      std::vector<std::pair<std::string, SubscribeReq>>{
          {"bare", {}},
          {"empty-values", {0, 0, AttachIntent::Viewer, "", 0, "", false}},
          {"full", {5, 10, AttachIntent::Take, "rc", 2, "admit:00", true}}});
  add("SubscribedReply",
      std::vector<std::pair<std::string, SubscribedReply>>{
          {"bare", {}},
          {"viewer", {3, outcome::Viewer{}, std::nullopt}},
          {"busy-empty-by", {3, outcome::BusyControlled{""}, std::nullopt}},
          {"busy", {3, outcome::BusyControlled{"viewer cap reached"}, std::nullopt}},
          {"took-control-note", {3, outcome::TookControl{}, "taking its controls."}}});
  add("UnsubscribeReq", std::vector<std::pair<std::string, UnsubscribeReq>>{{"bare", {}}, {"full", {3, 0}}});
  add("BringUpReq", std::vector<std::pair<std::string, BringUpReq>>{{"bare", {}}, {"full", {"engine", "123456"}}});
  add("BroughtUpReply", std::vector<std::pair<std::string, BroughtUpReply>>{
                            {"bare", {}}, {"full", {"admitted", "the engine room is up.", 4, "admit:ab"}}});
  add("EndpointInputReq",
      std::vector<std::pair<std::string, EndpointInputReq>>{{"bare", {}}, {"full", {"ep-1", "aGk=", true}}});
  add("EndpointInjected",
      std::vector<std::pair<std::string, EndpointInjected>>{{"bare", {}}, {"full", {"ep-1", true, true}}});
  add("AdapterApplyReq",
      std::vector<std::pair<std::string, AdapterApplyReq>>{{"bare", {}}, {"full", {"claude", "/s", "/i"}}});
  add("SessionInfo", std::vector<std::pair<std::string, SessionInfo>>{
                         {"bare", {}}, {"full", {7, "ep-1", 120, "rc", 4242u, "claude", 1500}}});
  add("SessionsReply", std::vector<std::pair<std::string, SessionsReply>>{
                           {"bare", {}}, {"full", {{SessionInfo{7, "ep-1", 1, std::nullopt, {}, "", 2}}, {"engine"}}}});
  add("BrainRestarted", std::vector<std::pair<std::string, BrainRestarted>>{{"bare", {}}, {"full", {true}}});
  add("ErrorEvent",
      std::vector<std::pair<std::string, ErrorEvent>>{{"bare", {}}, {"full", {"unknown command kind \"x\""}}});
  add("OutputEvent", std::vector<std::pair<std::string, OutputEvent>>{{"bare", {}}, {"full", {1, 2, "aGk=", true}}});
  add("SizeEvent", std::vector<std::pair<std::string, SizeEvent>>{{"bare", {}}, {"full", {1, 40, 120}}});
  add("ExitEvent", std::vector<std::pair<std::string, ExitEvent>>{{"bare", {}}, {"full", {1, -1}}});
  add("DisplacedEvent", std::vector<std::pair<std::string, DisplacedEvent>>{{"bare", {}}, {"full", {1, "rc"}}});
  add("ViewerEvictedEvent", std::vector<std::pair<std::string, ViewerEvictedEvent>>{{"bare", {}}, {"full", {1}}});
  add("StallEvictsReply", std::vector<std::pair<std::string, StallEvictsReply>>{{"bare", {}}, {"full", {2, 1700}}});
  add("BrokerImageReply", std::vector<std::pair<std::string, BrokerImageReply>>{{"bare", {}}, {"full", {"0.67.1"}}});
  add("CoordinatorImageReply", std::vector<std::pair<std::string, CoordinatorImageReply>>{
                                   {"bare", {}}, {"empty", {""}}, {"full", {"0.67.1"}}});
  add("CoordinatorImageAnnounce",
      std::vector<std::pair<std::string, CoordinatorImageAnnounce>>{{"bare", {}}, {"full", {"0.67.1", 3}}});
  add("CoordinatorImageAnnounceReply",
      std::vector<std::pair<std::string, CoordinatorImageAnnounceReply>>{{"bare", {}}, {"full", {true}}});
  // Network.
  add("NetDialReq", std::vector<std::pair<std::string, NetDialReq>>{{"bare", {}}, {"full", {kAddr, 5, Minter::Cli}}});
  add("NetDialed",
      std::vector<std::pair<std::string, NetDialed>>{{"bare", {}}, {"full", {1, "ab", 5, true, kAddr}}});
  add("NetStatusReply",
      std::vector<std::pair<std::string, NetStatusReply>>{{"bare", {}}, {"full", {true, "ab", kAddr, 1, 2, 3}}});
  add("NetStreamOpenReq",
      std::vector<std::pair<std::string, NetStreamOpenReq>>{
          {"bare", {}}, {"full", {5, 6, Minter::Pump, StreamLifetime::ConnectionBound}}});
  add("NetStreamOpened",
      std::vector<std::pair<std::string, NetStreamOpened>>{{"bare", {}}, {"full", {8, 5, 6, true}}});
  add("NetStreamSendReq", std::vector<std::pair<std::string, NetStreamSendReq>>{
                              {"bare", {}}, {"full", {8, "aGk=", 41, Minter::Shell, true}}});
  add("NetSent", std::vector<std::pair<std::string, NetSent>>{{"bare", {}}, {"full", {8, 41, true}}});
  add("NetStreamSubscribeReq",
      std::vector<std::pair<std::string, NetStreamSubscribeReq>>{{"bare", {}}, {"full", {8, 10}}});
  add("NetStreamData", std::vector<std::pair<std::string, NetStreamData>>{{"bare", {}}, {"full", {8, 10, "YQ=="}}});
  add("NetStreamEof", std::vector<std::pair<std::string, NetStreamEof>>{{"bare", {}}, {"full", {8, 11}}});
  add("NetStreamUnsubscribeReq",
      std::vector<std::pair<std::string, NetStreamUnsubscribeReq>>{{"bare", {}}, {"full", {8}}});
  add("NetStreamUnsubscribed",
      std::vector<std::pair<std::string, NetStreamUnsubscribed>>{{"bare", {}}, {"full", {8, true}}});
  add("NetStreamOpenerReq", std::vector<std::pair<std::string, NetStreamOpenerReq>>{{"bare", {}}, {"full", {8}}});
  add("NetStreamOpenerReply", std::vector<std::pair<std::string, NetStreamOpenerReply>>{
                                  {"bare", {}}, {"empty", {8, ""}}, {"full", {8, "AAEC"}}});
  add("NetStreamRetireReq",
      std::vector<std::pair<std::string, NetStreamRetireReq>>{{"bare", {}}, {"full", {8, true}}});
  add("NetStreamRetired", std::vector<std::pair<std::string, NetStreamRetired>>{{"bare", {}}, {"full", {8, true}}});
  add("NetStreamInfo",
      std::vector<std::pair<std::string, NetStreamInfo>>{
          {"bare", {}}, {"full", {8, 5, "ab", 12, true, true, 3, StreamLifetime::ConnectionBound}}});
  add("NetStreamsReply", std::vector<std::pair<std::string, NetStreamsReply>>{
                             {"bare", {}}, {"full", {{NetStreamInfo{8, 5, "ab", 0, false, false, 0, {}}}}}});
  add("NetPresenceSubscribeReq", std::vector<std::pair<std::string, NetPresenceSubscribeReq>>{
                                     {"bare", {}}, {"full", {18446744073709551615ull}}});
  add("NetPresenceEvent",
      std::vector<std::pair<std::string, NetPresenceEvent>>{
          {"bare", {}},
          {"disconnected", {3, "disconnected", 5, "ab", std::nullopt, nullptr}},
          {"dial-failed", {4, "dial-failed", 0, "ab", "stage=connect: refused", kAddr}}});
  // Pairing and seal ceremonies.
  add("PairMeetReq", std::vector<std::pair<std::string, PairMeetReq>>{{"bare", {}}, {"full", {"home", true}}});
  add("MetMember", std::vector<std::pair<std::string, MetMember>>{{"bare", {}}, {"full", {2, "ab"}}});
  add("PairCodeSubmit", std::vector<std::pair<std::string, PairCodeSubmit>>{{"bare", {}}, {"full", {2, "123456"}}});
  add("PairJoinReq",
      std::vector<std::pair<std::string, PairJoinReq>>{
          {"bare", {}}, {"full", {"home", "123456", kAddr}}});
  add("PairJoinReply",
      std::vector<std::pair<std::string, PairJoinReply>>{
          {"bare", {}},
          {"joined", {true, std::nullopt, std::nullopt, "joined subnet 'home'"}},
          {"busy", {false, "rate-limited", std::nullopt, "responder busy with another ceremony"}},
          {"rate-limited", {false, "rate-limited", 30, "rate-limited — retry in 30s"}}});
  add("SealCeremonyReq", std::vector<std::pair<std::string, SealCeremonyReq>>{
                             {"bare", {}}, {"full", {"ep-1", "home", "aGk=", "home:ep-2@node"}}});
  add("SealEnrollReq", std::vector<std::pair<std::string, SealEnrollReq>>{
                           {"bare", {}}, {"full", {"ep-1", "home", "abcd", "hello-kcm-rs256"}}});
  add("SealCeremonyReply", std::vector<std::pair<std::string, SealCeremonyReply>>{
                               {"bare", {}}, {"admitted", {"admitted", "minted", "tok"}}});
  add("SealCeremonyOpenEvent",
      std::vector<std::pair<std::string, SealCeremonyOpenEvent>>{
          {"bare", {}},
          {"no-offer", {1, 2, "aGk=", "home", "home:ep-2", std::nullopt, std::nullopt, false}},
          {"full", {1, 2, "aGk=", "home", "home:ep-2", "cGF5", "abcdef01", true}}});
  add("SealCeremonyCodeReq", std::vector<std::pair<std::string, SealCeremonyCodeReq>>{
                                 {"bare", {}}, {"full", {2, "123456", "beef", "abcd", "hello-kcm-rs256"}}});
  add("SealCeremonyResultEvent",
      std::vector<std::pair<std::string, SealCeremonyResultEvent>>{{"bare", {}}, {"full", {1, 2, "refused", "x"}}});
  return t;
}

std::string golden_text(const Golden& g) {
  std::string out;
  for (const auto& [label, j] : g.samples) out += label + " " + json::write_compact(j) + "\n";
  return out;
}

TEST(MsgGolden, EveryRecordIsWrittenByteForByte) {
  for (const auto& [g, again] : golden_table()) {
    SCOPED_TRACE(g.record);
    EXPECT_EQ(golden_text(g), test::golden("catalogue/" + g.record + ".json"));
    for (const auto& [label, j] : g.samples) EXPECT_EQ(again(j), json::write_compact(j)) << label;
  }
}

TEST(MsgGolden, SpawnReqEnvironmentIsWrittenInByteOrder) {
  SpawnReq req;
  req.env = {{"b", "1"}, {"B", "2"}, {"A", "3"}, {"\xc3\xa9", "4"}};
  EXPECT_EQ(json::write_compact(write(req)["env"]), R"({"A":"3","B":"2","b":"1","é":"4"})");
}

// ---- Reading ----

struct ReadCase {
  const char* what;
  std::function<std::string(const Json&)> read;
  const char* payload;  // JSON text, read through the frame reader
  const char* expect;   // the record written back, or "error: <text>"
};

// The payload as the frame reader hands it over (a repeated key keeps its
// last value).
Json framed(const char* payload) {
  const std::string text = std::string(R"({"protocol_version":1,"kind":"k","payload":)") + payload + "}";
  auto env = frame::envelope_from_json(text);
  EXPECT_TRUE(env) << payload;
  return env ? env->payload : Json();
}

template <class R>
std::function<std::string(const Json&)> r() {
  return round_trip<R>();
}

const ReadCase kReadCases[] = {
    // Unknown, repeated and case-differing keys.
    {"unknown keys are skipped", r<PairJoinReply>(), R"({"ok":true,"OK":false,"extra":[1]})",
     R"({"ok":true,"detail":""})"},
    {"a repeated key keeps its last value", r<PairJoinReply>(), R"({"ok":false,"detail":"a","ok":true})",
     R"({"ok":true,"detail":"a"})"},
    // Array forms.
    {"array with the required value", r<PairJoinReply>(), "[true]", R"({"ok":true,"detail":""})"},
    {"empty array", r<PairJoinReply>(), "[]", "error: invalid length 0, expected struct PairJoinReply with 4 elements"},
    {"array too long", r<PairJoinReply>(), R"([true,null,null,"",1])",
     "error: invalid length 5, expected fewer elements in array"},
    {"array of one field", r<NetPresenceSubscribeReq>(), "[18446744073709551615]",
     R"({"from_seq":18446744073709551615})"},
    {"empty array, one field", r<NetPresenceSubscribeReq>(), "[]",
     "error: invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
    {"array of a defaulted list", r<NetStreamsReply>(), "[]", R"({"streams":[]})"},
    {"stream data as an array", r<NetStreamData>(), R"([4,0,"YQ=="])", R"({"stream_id":4,"seq":0,"data_b64":"YQ=="})"},
    {"reply has no array form", r<SubscribedReply>(), "[3]",
     "error: invalid type: sequence, expected struct SubscribedReply"},
    // Missing, null and wrongly typed values.
    {"first required key missing", r<PairCodeSubmit>(), R"({"code":"1"})", "error: missing field `session_id`"},
    {"empty object", r<PairCodeSubmit>(), "{}", "error: missing field `session_id`"},
    {"negative u64", r<PairCodeSubmit>(), R"({"session_id":-1})", "error: invalid value: integer `-1`, expected u64"},
    {"fractional u64", r<PairCodeSubmit>(), R"({"session_id":1.5})",
     "error: invalid type: floating point `1.5`, expected u64"},
    {"null for a defaulted text", r<SealCeremonyReply>(), R"({"outcome":"refused","detail":null})",
     "error: invalid type: null, expected a string"},
    {"null for an optional", r<SealCeremonyReply>(), R"({"outcome":"refused","token":null})",
     R"({"outcome":"refused","detail":""})"},
    {"string payload", r<KillReq>(), R"("x")", R"(error: invalid type: string "x", expected struct KillReq)"},
    {"null payload", r<KillReq>(), "null", "error: invalid type: null, expected struct KillReq"},
    // Integer bounds.
    {"u16 at its top", r<SpawnReq>(), R"({"program":"p","rows":65535,"cols":1})",
     R"({"program":"p","args":[],"rows":65535,"cols":1,"endpoint":""})"},
    {"u16 above its top", r<SpawnReq>(), R"({"program":"p","rows":65536,"cols":1})",
     "error: invalid value: integer `65536`, expected u16"},
    {"negative u16", r<SizeEvent>(), R"({"session_id":1,"rows":-1,"cols":1})",
     "error: invalid value: integer `-1`, expected u16"},
    {"rows 0", r<SizeEvent>(), R"({"session_id":1,"rows":0,"cols":0})", R"({"session_id":1,"rows":0,"cols":0})"},
    {"u64 at its top", r<NetPresenceSubscribeReq>(), R"({"from_seq":18446744073709551615})",
     R"({"from_seq":18446744073709551615})"},
    {"i32 exit code -1", r<ExitEvent>(), R"({"session_id":1,"code":-1})", R"({"session_id":1,"code":-1})"},
    {"i32 above its top", r<ExitEvent>(), R"({"session_id":1,"code":2147483648})",
     "error: invalid value: integer `2147483648`, expected i32"},
    // Defaults of the session records.
    {"spawn without rows", r<SpawnReq>(), R"({"program":"p","cols":1})", "error: missing field `rows`"},
    {"input with its required keys", r<InputReq>(), R"({"session_id":1,"data_b64":""})",
     R"({"session_id":1,"data_b64":"","ack":true})"},
    {"teardown from {}", r<TeardownReq>(), "{}", R"({"session_id":null,"endpoint":null})"},
    {"subscribe with its required keys", r<SubscribeReq>(), R"({"session_id":5,"from_seq":0})",
     R"({"session_id":5,"from_seq":0,"intent":"control","gen":0})"},
    {"subscribe without from_seq", r<SubscribeReq>(), R"({"session_id":5})", "error: missing field `from_seq`"},
    {"intent in capitals", r<SubscribeReq>(), R"({"session_id":5,"from_seq":0,"intent":"Control"})",
     "error: unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
    {"unsubscribe gen null", r<UnsubscribeReq>(), R"({"session_id":1,"gen":null})", R"({"session_id":1})"},
    {"sessions from {}", r<SessionsReply>(), "{}", R"({"sessions":[]})"},
    {"conflict without endpoint", r<SpawnConflict>(), R"({"session_id":1})", R"({"endpoint":"","session_id":1})"},
    {"conflict without session", r<SpawnConflict>(), R"({"endpoint":"a"})", "error: missing field `session_id`"},
    {"brought-up refused", r<BroughtUpReply>(), R"({"outcome":"refused"})",
     R"({"outcome":"refused","detail":"","session_id":0})"},
    {"brought-up without outcome", r<BroughtUpReply>(), R"({"detail":"x"})", "error: missing field `outcome`"},
    {"injected without spool_deferred", r<EndpointInjected>(), R"({"endpoint":"a","delivered":false})",
     R"({"endpoint":"a","delivered":false,"spool_deferred":false})"},
    {"injected without delivered", r<EndpointInjected>(), R"({"endpoint":"a"})", "error: missing field `delivered`"},
    {"coordinator image from {}", r<CoordinatorImageReply>(), "{}", R"({"version":null})"},
    {"coordinator image null", r<CoordinatorImageReply>(), R"({"version":null})", R"({"version":null})"},
    {"broker image from {}", r<BrokerImageReply>(), "{}", R"({"version":""})"},
    {"broker image null", r<BrokerImageReply>(), R"({"version":null})", "error: invalid type: null, expected a string"},
    {"stall evicts from {}", r<StallEvictsReply>(), "{}", R"({"count":0,"last_ms":0})"},
    {"restarted from {}", r<BrainRestarted>(), "{}", R"({"honored":false})"},
    {"announce from {}", r<CoordinatorImageAnnounce>(), "{}", R"({"version":"","generation":0})"},
    {"announce reply from {}", r<CoordinatorImageAnnounceReply>(), "{}", R"({"accepted":false})"},
    {"displaced without by", r<DisplacedEvent>(), R"({"session_id":1})", "error: missing field `by`"},
    // The subscription outcome.
    {"busy with by", r<SubscribedReply>(), R"({"session_id":3,"role":"busy_controlled","by":"rc"})",
     R"({"session_id":3,"role":"busy_controlled","by":"rc"})"},
    {"viewer ignores by", r<SubscribedReply>(), R"({"session_id":3,"role":"viewer","by":"rc","x":1})",
     R"({"session_id":3,"role":"viewer"})"},
    {"busy without by", r<SubscribedReply>(), R"({"session_id":3,"role":"busy_controlled"})",
     "error: missing field `by`"},
    {"busy with a number for by", r<SubscribedReply>(), R"({"session_id":3,"role":"busy_controlled","by":5})",
     "error: invalid type: integer `5`, expected a string"},
    {"no role", r<SubscribedReply>(), R"({"session_id":3})", "error: missing field `role`"},
    {"no session", r<SubscribedReply>(), R"({"role":"viewer"})", "error: missing field `session_id`"},
    {"role by position", r<SubscribedReply>(), R"({"session_id":3,"role":3,"note":"n"})",
     R"({"session_id":3,"role":"took_control","note":"n"})"},
    {"role position too large", r<SubscribedReply>(), R"({"session_id":3,"role":4})",
     "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {"unknown role", r<SubscribedReply>(), R"({"session_id":3,"role":"owner"})",
     "error: unknown variant `owner`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
    {"role of another type", r<SubscribedReply>(), R"({"session_id":3,"role":true})",
     "error: invalid type: boolean `true`, expected variant identifier"},
    {"reply that is a string", r<SubscribedReply>(), R"("x")",
     R"(error: invalid type: string "x", expected struct SubscribedReply)"},
    // Network records.
    {"status of a broker without network", r<NetStatusReply>(), R"({"enabled":false})",
     R"({"enabled":false,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0})"},
    {"status without enabled", r<NetStatusReply>(), "{}", "error: missing field `enabled`"},
    {"status keeps its address", r<NetStatusReply>(), R"({"enabled":true,"addr":{"id":"x","addrs":[]}})",
     R"({"enabled":true,"addr":{"id":"x","addrs":[]},"conn_count":0,"streams_held":0,"stream_seats":0})"},
    {"streams from {}", r<NetStreamsReply>(), "{}", R"({"streams":[]})"},
    {"stream info defaults", r<NetStreamInfo>(), R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0})",
     R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"finished":false,"initiated_locally":false,"floor_seq":0})"},
    {"open with null op identity", r<NetStreamOpenReq>(), R"({"conn_id":5,"op_id":null,"minter":null})",
     R"({"conn_id":5})"},
    {"lifetime in capitals", r<NetStreamOpenReq>(), R"({"conn_id":5,"lifetime":"Durable"})",
     "error: unknown variant `Durable`, expected `durable` or `connection-bound`"},
    {"lifetime with an underscore", r<NetStreamOpenReq>(), R"({"conn_id":5,"lifetime":"connection_bound"})",
     "error: unknown variant `connection_bound`, expected `durable` or `connection-bound`"},
    {"lifetime as a one-key map", r<NetStreamOpenReq>(), R"({"conn_id":5,"lifetime":{"connection-bound":null}})",
     R"({"conn_id":5,"lifetime":"connection-bound"})"},
    {"lifetime as a number", r<NetStreamOpenReq>(), R"({"conn_id":5,"lifetime":1})",
     "error: invalid type: integer `1`, expected string or map"},
    {"send with empty data", r<NetStreamSendReq>(), R"({"stream_id":1,"data_b64":""})",
     R"({"stream_id":1,"data_b64":"","finish":false})"},
    {"retire terminal null", r<NetStreamRetireReq>(), R"({"stream_id":1,"terminal":null})",
     "error: invalid type: null, expected a boolean"},
    {"retire payload true", r<NetStreamRetireReq>(), "true",
     "error: invalid type: boolean `true`, expected struct NetStreamRetireReq"},
    {"opener without its key", r<NetStreamOpenerReply>(), R"({"stream_id":1})",
     R"({"stream_id":1,"opener_b64":null})"},
    {"presence kind of any word", r<NetPresenceEvent>(),
     R"({"seq":1,"kind":"weird","conn_id":0,"remote_id_hex":"ab","remote_addr":null})",
     R"({"seq":1,"kind":"weird","conn_id":0,"remote_id_hex":"ab"})"},
    {"dial with only addr", r<NetDialReq>(), R"({"addr":{"id":"x"}})", R"({"addr":{"id":"x"}})"},
    {"dial with null addr", r<NetDialReq>(), R"({"addr":null})", R"({"addr":null})"},
    {"dial without addr", r<NetDialReq>(), "{}", "error: missing field `addr`"},
    {"dialed without remote_addr", r<NetDialed>(), R"({"conn_id":1,"remote_id_hex":"ab"})",
     R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
    {"sent without op_id", r<NetSent>(), R"({"stream_id":1})", "error: missing field `op_id`"},
    {"opened without op_id", r<NetStreamOpened>(), R"({"stream_id":1,"conn_id":2})",
     R"({"stream_id":1,"conn_id":2,"applied_now":false})"},
    // Minters.
    {"minter read exactly", r<InputReq>(), R"({"session_id":1,"data_b64":"","op_id":7,"minter":"wake"})",
     R"({"session_id":1,"data_b64":"","op_id":7,"minter":"wake","ack":true})"},
    {"minter in capitals", r<InputReq>(), R"({"session_id":1,"data_b64":"","op_id":7,"minter":"Cli"})",
     "error: unknown variant `Cli`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
    {"minter with a trailing blank", r<NetDialReq>(), R"({"addr":null,"op_id":7,"minter":"cli "})",
     "error: unknown variant `cli `, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
    // Ceremony records.
    {"meet with only subnet", r<PairMeetReq>(), R"({"subnet":"s"})", R"({"subnet":"s","verbose":false})"},
    {"join with null responder", r<PairJoinReq>(), R"({"subnet":"s","code":"1","responder_addr":null})",
     R"({"subnet":"s","code":"1"})"},
    {"code answer with only its ceremony", r<SealCeremonyCodeReq>(), R"({"ceremony_id":1})", R"({"ceremony_id":1})"},
    {"open event without offer_enroll", r<SealCeremonyOpenEvent>(),
     R"({"session_id":1,"ceremony_id":2,"content_b64":"","subnet":"s"})",
     R"({"session_id":1,"ceremony_id":2,"content_b64":"","subnet":"s"})"},
    {"ceremony reply without outcome", r<SealCeremonyReply>(), R"({"detail":"x"})",
     "error: missing field `outcome`"},
};

TEST(MsgRead, Cases) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(framed(c.payload)), c.expect);
  }
}

TEST(MsgRead, IntegerBeyondU64IsRefused) {
  // Such a number reads as floating point, which no integer field takes.
  const std::string got = r<NetPresenceSubscribeReq>()(framed(R"({"from_seq":18446744073709551616})"));
  EXPECT_TRUE(got.starts_with("error: invalid type: floating point `")) << got;
  EXPECT_TRUE(got.ends_with("`, expected u64")) << got;
}

TEST(MsgRead, CanonicalBase64Only) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // none: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"YQ==", "a", ""},
      {"", "", ""},
      {"AAEC", std::string("\0\1\2", 3), ""},
      {"YQ", std::nullopt, "Invalid padding"},
      {"YR==", std::nullopt, "Invalid last symbol 82, offset 1."},
      {"YQ=", std::nullopt, "Invalid padding"},
      {"Y Q==", std::nullopt, "Invalid symbol 32, offset 1."},
      {"YQ==\n", std::nullopt, "Invalid symbol 10, offset 4."},
      {"YQ==YQ==", std::nullopt, "Invalid symbol 61, offset 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = enc::b64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(std::string(enc::as_text(*decoded)), *c.bytes);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
  EXPECT_EQ(b64_encode(std::string_view("a")), "YQ==");
}

TEST(MsgRead, LifetimeDefault) {
  EXPECT_TRUE(lifetime_is_default(StreamLifetime::Durable));
  EXPECT_FALSE(lifetime_is_default(StreamLifetime::ConnectionBound));
  EXPECT_EQ(read<NetStreamInfo>(framed(R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0})"))->lifetime,
            StreamLifetime::Durable);
}

// ---- The event builders ----

TEST(MsgBuilders, KindsAndPayloads) {
  struct Case {
    frame::Envelope env;
    const char* text;
  };
  NetPresenceEvent presence{3, "disconnected", 5, "ab", std::nullopt, nullptr};
  const Case cases[] = {
      {output_event(1, 2, "hi"), R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"aGk="}})"},
      {output_sync_event(1, 2, "hi"),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"aGk=","sync":true}})"},
      {size_event(1, 40, 120), R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"rows":40,"cols":120}})"},
      {applied_event(1, 9, false),
       R"({"protocol_version":1,"kind":"applied","payload":{"session_id":1,"op_id":9,"applied_now":false}})"},
      {viewer_evicted_event(1), R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":1}})"},
      {displaced_event(1, "rc"), R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":1,"by":"rc"}})"},
      {subscribed_event(3, outcome::BusyControlled{"viewer cap reached"}, std::nullopt),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":3,"role":"busy_controlled","by":"viewer cap reached"}})"},
      {endpoint_injected_event("ep", false, true),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"ep","delivered":false,"spool_deferred":true}})"},
      {net_dialed_event(NetDialed{1, "ab", std::nullopt, true, nullptr}),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null}})"},
      {net_stream_data_event(4, 0, "a"),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":0,"data_b64":"YQ=="}})"},
      {net_stream_eof_event(4, 7), R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":4,"next_seq":7}})"},
      {net_presence_event(presence),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":3,"kind":"disconnected","conn_id":5,"remote_id_hex":"ab"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame::envelope_to_json(c.env), c.text);
}

}  // namespace
}  // namespace kiv::catalogue

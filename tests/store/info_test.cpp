#include "store/endpoint/info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/proc.hpp"
#include "proto/emit.hpp"
#include "support/support.hpp"

namespace kiv::info {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kChildDir = "KIV_TEST_INFO_COUNTER_DIR";
constexpr int kChildIncrements = 500;

std::string doc(const fs::path& dir) { return read_file(dir / "info.json").value_or("<missing>"); }

struct Perch {
  TempDir tmp;
  fs::path dir = tmp.path() / "ep";
  Perch() { fs::create_directories(dir); }
  void put(const std::string& text) const { write_file(dir / "info.json", text); }
  void seed() const { ASSERT_TRUE(update_info_locked(dir, new_info_json("ep", "1", 42, "s1", "worker"))); }
};

TEST(InfoJson, FreshRecordWritesOnlyRequiredKeysAndControlled) {
  Perch p;
  p.seed();
  EXPECT_EQ(doc(p.dir), R"({"id":"ep","started":"1","pid":42,"session_id":"s1","state":"worker","controlled":false})");
}

TEST(InfoJson, DefaultsAndEmptiesAreLeftOut) {
  Perch p;
  p.seed();
  ASSERT_TRUE(set_viewer_count(p.dir, 0));
  ASSERT_TRUE(set_input_backpressure(p.dir, false));
  ASSERT_TRUE(set_psyche_host_error(p.dir, "boom", {}));
  const std::string text = doc(p.dir);
  EXPECT_EQ(text.find("viewer_count"), std::string::npos);
  EXPECT_EQ(text.find("input_backpressure"), std::string::npos);
  EXPECT_EQ(text.find("slots"), std::string::npos);
  EXPECT_EQ(text.find("read_env"), std::string::npos);
  EXPECT_NE(text.find(R"("controlled":false)"), std::string::npos);

  ASSERT_TRUE(set_input_backpressure(p.dir, true));
  ASSERT_TRUE(set_viewer_count(p.dir, 3));
  EXPECT_NE(doc(p.dir).find(R"("viewer_count":3,)"), std::string::npos);
  EXPECT_NE(doc(p.dir).find(R"("input_backpressure":true)"), std::string::npos);
}

TEST(InfoJson, EveryKeyWrittenInOrder) {
  Perch p;
  InfoJson r = new_info_json("ep", "2024-01-01T00:00:00Z", 7, "s", "live_agent");
  r.parent_pid = 1;
  r.cwd = "/w";
  r.status = "online";
  r.last_active_ms = 5;
  r.driven_by = "n";
  r.controlled = true;
  r.viewer_count = 2;
  r.rest_state = "dormant";
  r.dormant_since_ms = 6;
  r.auto_suspend_after_ms = 7;
  r.resources = "res";
  r.home_subnet = "home";
  r.adapter = "ad";
  r.psyche_host_error = PsycheHostError{"r", "t", 1, {{"turn", "x"}}};
  r.psyche_role_absent = PsycheRoleAbsent{"psyche", "t"};
  r.host_error = "he";
  r.controllable = false;
  r.input_backpressure = true;
  r.translation_fault = "tf";
  r.read_env = {{"B", "2"}, {"A", "1"}};
  r.agent_id = "ai";
  r.agent_type = "at";
  r.pid_started_at = 99;
  r.pid_role = PidRole::Relay;
  EXPECT_EQ(info_json_text(r),
            R"({"id":"ep","started":"2024-01-01T00:00:00Z","pid":7,"session_id":"s","state":"live_agent",)"
            R"("parent_pid":1,"cwd":"/w","status":"online","last_active_ms":5,"driven_by":"n","controlled":true,)"
            R"("viewer_count":2,"rest_state":"dormant","dormant_since_ms":6,"auto_suspend_after_ms":7,)"
            R"("resources":"res","home_subnet":"home","adapter":"ad",)"
            R"("psyche_host_error":{"reason":"r","ts":"t","attempts":1,"slots":{"turn":"x"}},)"
            R"("psyche_role_absent":{"role":"psyche","since":"t"},"host_error":"he","controllable":false,)"
            R"("input_backpressure":true,"translation_fault":"tf","read_env":{"A":"1","B":"2"},)"
            R"("agent_id":"ai","agent_type":"at","pid_started_at":99,"pid_role":"relay"})");
  auto back = parse_info_json(info_json_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(info_json_text(*back), info_json_text(r));
}

TEST(InfoJson, UnknownKeyReadsAndVanishesOnRewrite) {
  Perch p;
  p.put(R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"worker","extra":{"x":1}})");
  ASSERT_TRUE(read_info_json(p.dir));
  ASSERT_TRUE(set_status(p.dir, "online"));
  EXPECT_EQ(doc(p.dir).find("extra"), std::string::npos);
}

TEST(InfoJson, MissingControlledReadsFalseAndStringPidStaysString) {
  Perch p;
  p.put(R"({"state":"worker","id":"ep","started":"1","pid":"123","session_id":""})");
  auto r = read_info_json(p.dir);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->controlled);
  EXPECT_FALSE(pid_number(r->pid));
  ASSERT_TRUE(set_status(p.dir, "offline"));
  EXPECT_NE(doc(p.dir).find(R"("pid":"123")"), std::string::npos);
}

TEST(InfoJson, NullOptionalsReadAsAbsent) {
  Perch p;
  p.put(R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"w","cwd":null,"input_backpressure":null,)"
        R"("psyche_host_error":null,"pid_role":null})");
  auto r = read_info_json(p.dir);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cwd);
  EXPECT_FALSE(r->input_backpressure);
}

TEST(InfoJson, BackpressureIsWrittenOnlyAsTrue) {
  Perch p;
  p.put(R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"w","input_backpressure":false})");
  ASSERT_TRUE(set_status(p.dir, "online"));
  EXPECT_EQ(doc(p.dir).find("input_backpressure"), std::string::npos);
}

TEST(InfoJson, UnreadableRecordsAreRefusedAndNeverRewritten) {
  const char* cases[] = {
      R"({"id":"ep","started":"1","pid":1,"session_id":""})",                         // no state
      R"({"id":"ep","started":"1","pid":-1,"session_id":"","state":"w"})",           // negative pid
      R"({"id":"ep","started":"1","pid":1.5,"session_id":"","state":"w"})",          // fractional pid
      R"({"id":"ep","started":"1","pid":4294967296,"session_id":"","state":"w"})",   // beyond 32 bits
      R"({"id":"ep","started":"1","pid":true,"session_id":"","state":"w"})",         // boolean pid
      R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"w","pid_role":"boss"})",
      R"({"id":"ep","id":"ep","started":"1","pid":1,"session_id":"","state":"w"})",  // key given twice
      R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"w","controlled":null})",
      R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"w","viewer_count":-2})",
      R"(["ep","1",1,"","w"])",  // not an object
      R"({"id":"ep","started":"1","pid":1,"session_id":"","sta)",  // torn write
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Perch p;
    p.put(text);
    EXPECT_FALSE(read_info_json(p.dir));
    auto r = set_status(p.dir, "online");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "info.json absent or unreadable");
    EXPECT_EQ(doc(p.dir), text);
  }
}

TEST(InfoJson, UpdateOfMissingDirectoryFailsAtTheLock) {
  TempDir tmp;
  auto r = set_status(tmp.path() / "nope", "online");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
  EXPECT_NE(r.error().text().find(".info.lock"), std::string::npos);
}

TEST(InfoJson, UpsertBuildsFromNoneAndBuilderErrorWritesNothing) {
  Perch p;
  auto made = upsert_info_locked(p.dir, [](std::optional<InfoJson> cur) -> std::expected<InfoJson, Error> {
    EXPECT_FALSE(cur);
    return new_info_json("ep", "1", 1, "", "worker");
  });
  ASSERT_TRUE(made);
  const std::string before = doc(p.dir);
  auto refused = upsert_info_locked(p.dir, [](std::optional<InfoJson> cur) -> std::expected<InfoJson, Error> {
    EXPECT_TRUE(cur);
    return std::unexpected(ioerr::make(ioerr::Kind::InvalidInput, "no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no");
  EXPECT_EQ(doc(p.dir), before);
}

TEST(InfoJson, ModifyHandsBackTheChangeResult) {
  Perch p;
  p.seed();
  auto r = modify_info_locked(p.dir, [](InfoJson& rec) {
    rec.adapter = "codex";
    return std::string("old");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "old");
  EXPECT_EQ(read_info_json(p.dir)->adapter, "codex");
}

TEST(InfoJson, PsycheHostErrorCountsAttempts) {
  Perch p;
  p.seed();
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(set_psyche_host_error(p.dir, "down", {{"turn", "t"}}));
    EXPECT_EQ(read_info_json(p.dir)->psyche_host_error->attempts, n);
  }
  ASSERT_TRUE(set_psyche_host_error(p.dir, std::nullopt, {}));
  EXPECT_FALSE(read_info_json(p.dir)->psyche_host_error);
  ASSERT_TRUE(set_psyche_host_error(p.dir, "again", {}));
  EXPECT_EQ(read_info_json(p.dir)->psyche_host_error->attempts, 1u);
}

TEST(InfoJson, PsycheHostErrorAttemptsSaturate) {
  Perch p;
  p.put(R"({"id":"ep","started":"1","pid":1,"session_id":"","state":"w",)"
        R"("psyche_host_error":{"reason":"r","ts":"t","attempts":4294967295}})");
  ASSERT_TRUE(set_psyche_host_error(p.dir, "r2", {}));
  EXPECT_EQ(read_info_json(p.dir)->psyche_host_error->attempts, 4294967295u);
}

TEST(InfoJson, PsycheRoleAbsentKeepsFirstSinceForSameRole) {
  Perch p;
  p.seed();
  ASSERT_TRUE(modify_info_locked(p.dir, [](InfoJson& r) { r.psyche_role_absent = PsycheRoleAbsent{"psyche", "old"}; }));
  ASSERT_TRUE(set_psyche_role_absent(p.dir, "psyche"));
  EXPECT_EQ(read_info_json(p.dir)->psyche_role_absent->since, "old");
  ASSERT_TRUE(set_psyche_role_absent(p.dir, "other"));
  EXPECT_NE(read_info_json(p.dir)->psyche_role_absent->since, "old");
  EXPECT_EQ(read_info_json(p.dir)->psyche_role_absent->role, "other");
  ASSERT_TRUE(set_psyche_role_absent(p.dir, std::nullopt));
  EXPECT_FALSE(read_info_json(p.dir)->psyche_role_absent);
}

TEST(InfoJson, SimpleSettersSetAndClear) {
  Perch p;
  p.seed();
  ASSERT_TRUE(set_driven_by(p.dir, "node"));
  ASSERT_TRUE(set_controlled(p.dir, true));
  ASSERT_TRUE(set_controllable(p.dir, true));
  ASSERT_TRUE(set_translation_fault(p.dir, "tf"));
  ASSERT_TRUE(set_host_error(p.dir, "he"));
  ASSERT_TRUE(set_resources(p.dir, "r"));
  ASSERT_TRUE(set_rest_state(p.dir, "dormant", 12));
  ASSERT_TRUE(set_auto_suspend_after_ms(p.dir, 9));
  auto r = read_info_json(p.dir);
  EXPECT_EQ(r->driven_by, "node");
  EXPECT_TRUE(r->controlled);
  EXPECT_EQ(r->controllable, true);
  EXPECT_EQ(r->translation_fault, "tf");
  EXPECT_EQ(r->host_error, "he");
  EXPECT_EQ(r->resources, "r");
  EXPECT_EQ(r->rest_state, "dormant");
  EXPECT_EQ(r->dormant_since_ms, 12u);
  EXPECT_EQ(r->auto_suspend_after_ms, 9u);
  ASSERT_TRUE(set_driven_by(p.dir, std::nullopt));
  ASSERT_TRUE(set_controllable(p.dir, std::nullopt));
  ASSERT_TRUE(set_translation_fault(p.dir, std::nullopt));
  ASSERT_TRUE(set_host_error(p.dir, std::nullopt));
  ASSERT_TRUE(set_resources(p.dir, std::nullopt));
  ASSERT_TRUE(set_rest_state(p.dir, "active", std::nullopt));
  r = read_info_json(p.dir);
  EXPECT_FALSE(r->driven_by || r->controllable || r->translation_fault || r->host_error || r->resources ||
               r->dormant_since_ms);
}

TEST(InfoJson, MarkOfflineIfSession) {
  Perch p;
  p.seed();
  auto other = mark_offline_if_session(p.dir, "s2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(read_info_json(p.dir)->status);

  ASSERT_TRUE(set_rest_state(p.dir, "dormant", 5));
  for (int i = 0; i < 2; ++i) {  // also when it already was offline
    auto r = mark_offline_if_session(p.dir, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto rec = read_info_json(p.dir);
    EXPECT_EQ(rec->status, "offline");
    EXPECT_EQ(rec->rest_state, "suspended");
    EXPECT_FALSE(rec->dormant_since_ms);
  }
  ASSERT_TRUE(set_status(p.dir, "online"));
  EXPECT_TRUE(*mark_offline_if_session(p.dir, "s1"));
}

TEST(InfoJson, MarkOfflineIfSessionAndPid) {
  Perch p;
  p.seed();
  ASSERT_TRUE(set_status(p.dir, "online"));
  EXPECT_FALSE(*mark_offline_if_session_and_pid(p.dir, "s1", 43));
  EXPECT_FALSE(*mark_offline_if_session_and_pid(p.dir, "s2", 42));
  EXPECT_TRUE(*mark_offline_if_session_and_pid(p.dir, "s1", 42));
  EXPECT_EQ(read_info_json(p.dir)->rest_state, "suspended");
  EXPECT_FALSE(*mark_offline_if_session_and_pid(p.dir, "s1", 42));  // no longer online

  Perch q;
  q.put(R"({"id":"ep","started":"1","pid":"42","session_id":"s1","state":"w","status":"online"})");
  EXPECT_FALSE(*mark_offline_if_session_and_pid(q.dir, "s1", 42));
  EXPECT_EQ(read_info_json(q.dir)->status, "online");
}

TEST(InfoJson, UnboundAndBackAgain) {
  Perch p;
  p.seed();
  ASSERT_TRUE(set_status(p.dir, "online"));
  EXPECT_EQ(*mark_unbound_if_offline(p.dir), std::nullopt);
  EXPECT_EQ(read_info_json(p.dir)->status, "online");
  ASSERT_TRUE(set_status(p.dir, "offline"));
  EXPECT_EQ(*mark_unbound_if_offline(p.dir), "s1");
  EXPECT_EQ(read_info_json(p.dir)->status, "unbound");
  EXPECT_FALSE(*revert_unbound_to_offline(p.dir, "other"));
  EXPECT_TRUE(*revert_unbound_to_offline(p.dir, "s1"));
  EXPECT_EQ(read_info_json(p.dir)->status, "offline");
}

TEST(InfoJson, EnsureLiveAgentRecordCreatesOnce) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "verodi" / "agent";
  Adoptions adoptions{{"other", {"x"}}};
  auto made = ensure_live_agent_record(dir, "agent", "codex", "home", "/w", adoptions);
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  auto r = read_info_json(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "live_agent");
  EXPECT_EQ(r->session_id, "");
  EXPECT_EQ(r->status, "unbound");
  EXPECT_EQ(r->adapter, "codex");
  EXPECT_EQ(r->home_subnet, "home");
  EXPECT_EQ(r->cwd, "/w");
  EXPECT_EQ(pid_number(r->pid), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r->started.size(), 20u);
  EXPECT_EQ(adoptions.at("agent"), std::vector<std::string>{"home"});

  const std::string before = doc(dir);
  adoptions["agent"] = {"kept"};
  auto again = ensure_live_agent_record(dir, "agent", "other", "else", std::nullopt, adoptions);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(doc(dir), before);
  EXPECT_EQ(adoptions.at("agent"), std::vector<std::string>{"kept"});
}

TEST(InfoJson, EnsureLiveAgentRecordKeepsAnUnreadableRecordAside) {
  Perch p;
  p.put("{torn");
  Adoptions adoptions;
  emit::Capture cap;
  ASSERT_TRUE(*ensure_live_agent_record(p.dir, "ep", "codex", "home", std::nullopt, adoptions));
  EXPECT_EQ(read_info_json(p.dir)->status, "unbound");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(p.dir)) {
    if (e.path().filename().string().starts_with("info.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{torn");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(cap.lines().size(), 1u);
}

// The copies "info.json.corrupt-*" in `dir`, with what each holds.
std::vector<std::string> set_aside_texts(const fs::path& dir) {
  std::vector<std::string> texts;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("info.json.corrupt-")) texts.push_back(*read_file(e.path()));
  }
  return texts;
}

// A regression: a whole-record write (as `kiv ready` makes) replaced a record
// that did not read, leaving no copy and saying nothing.
TEST(InfoJson, WholeRecordWritesSetAnUnreadableRecordAsideFirst) {
  const auto fresh = new_info_json("ep", "2", 7, "s2", "ready_agent");
  const std::function<void(const fs::path&)> writers[] = {
      [&](const fs::path& dir) { ASSERT_TRUE(update_info_locked(dir, fresh)); },
      [&](const fs::path& dir) {
        ASSERT_TRUE(upsert_info_locked(dir, [&](std::optional<InfoJson>) -> std::expected<InfoJson, Error> {
          return fresh;
        }));
      },
  };
  for (const auto& write : writers) {
    Perch p;
    p.put("{\"id\":\"ep\",\"pid\":");
    emit::Capture cap;
    write(p.dir);
    EXPECT_EQ(set_aside_texts(p.dir), std::vector<std::string>{"{\"id\":\"ep\",\"pid\":"});
    EXPECT_EQ(doc(p.dir), info_json_text(fresh));
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(cap.lines()[0].starts_with("STORE_SET_ASIDE: " + (p.dir / "info.json").string() +
                                           " could not be read (unreadable endpoint record); kept as " +
                                           (p.dir / "info.json.corrupt-").string()))
        << cap.lines()[0];

    // A readable record, or none, is written over with no copy and no word.
    write(p.dir);
    fs::remove(p.dir / "info.json");
    write(p.dir);
    EXPECT_EQ(set_aside_texts(p.dir).size(), 1u);
    EXPECT_EQ(cap.lines().size(), 1u);
  }
}

// ---- Concurrent writers in two processes ----

TEST(InfoJsonChild, Increment) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of LockedModificationsFromTwoProcessesLoseNothing";
  for (int i = 0; i < kChildIncrements; ++i) {
    auto r = modify_info_locked(dir, [](InfoJson& rec) { rec.last_active_ms = rec.last_active_ms.value_or(0) + 1; });
    ASSERT_TRUE(r) << r.error().text();
  }
}

TEST(InfoJson, LockedModificationsFromTwoProcessesLoseNothing) {
  Perch p;
  p.seed();
  test::RunOptions opts;
  opts.env[kChildDir] = p.dir.string();
  std::vector<test::RunResult> results(2);
  {
    std::vector<std::jthread> children;
    for (auto& res : results) {
      children.emplace_back([&res, &opts] {
        res = test::run({"/proc/self/exe", "--gtest_filter=InfoJsonChild.Increment"}, opts);
      });
    }
  }
  for (const auto& res : results) ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_EQ(read_info_json(p.dir)->last_active_ms, 2u * kChildIncrements);
}

// ---- Status and liveness ----

TEST(InfoStatus, MissingRecord) {
  TempDir tmp;
  EXPECT_EQ(read_info_value(tmp.path()).kind, InfoRead::Kind::Absent);
  // An endpoint without a record counts as online by the legacy rule.
  EXPECT_TRUE(is_online(tmp.path()));
  EXPECT_EQ(read_status_text(tmp.path()), std::nullopt);
  EXPECT_FALSE(status_is_unbound(tmp.path()));
  EXPECT_EQ(read_info_pid(tmp.path()), std::nullopt);
}

struct StatusCase {
  std::string text;
  bool online;
  std::optional<std::string> status;
  std::optional<std::uint32_t> pid;
};

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  static const std::uint32_t pid = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
  }();
  return pid;
}

TEST(InfoStatus, ByStatusThenLegacyPid) {
  const std::string self = std::to_string(::getpid());
  const StatusCase cases[] = {
      {"{torn", false, std::nullopt, std::nullopt},
      {R"({"status":"unbound"})", false, "unbound", std::nullopt},
      {R"({"status":"offline","pid":)" + self + "}", false, "offline", ::getpid()},
      {R"({"status":"online"})", true, "online", std::nullopt},
      {R"({"pid":"123"})", true, std::nullopt, std::nullopt},
      {R"({"pid":0})", false, std::nullopt, 0},
      {R"({"status":5,"pid":)" + self + "}", true, std::nullopt, ::getpid()},
      {R"({"pid":)" + std::to_string(dead_pid()) + "}", false, std::nullopt, dead_pid()},
      {R"([1,2])", true, std::nullopt, std::nullopt},
      {R"(17)", true, std::nullopt, std::nullopt},
      // The typed reader refuses these, the tests still answer.
      {R"({"id":"x","status":"online","pid_role":"boss"})", true, "online", std::nullopt},
      {R"({"pid":4294967297})", true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Perch p;
    p.put(c.text);
    EXPECT_EQ(is_online(p.dir), c.online);
    EXPECT_EQ(is_online(read_info_value(p.dir)), c.online);
    EXPECT_EQ(read_status_text(p.dir), c.status);
    EXPECT_EQ(read_info_pid(p.dir), c.pid);
  }
}

// One read serves the status tests and the typed record alike.
TEST(InfoStatus, TypedRecordFromTheSameRead) {
  Perch p;
  EXPECT_FALSE(record_of(read_info_value(p.dir)));  // absent
  p.seed();
  auto rec = read_info_json(p.dir);
  ASSERT_TRUE(rec);
  auto one = record_of(read_info_value(p.dir));
  ASSERT_TRUE(one);
  EXPECT_EQ(info_json_text(*one), info_json_text(*rec));
  for (const std::string text : {"{torn", R"({"id":"x","status":"online","pid_role":"boss"})"}) {
    SCOPED_TRACE(text);
    p.put(text);
    EXPECT_FALSE(record_of(read_info_value(p.dir)));  // refused as by `read_info_json`
    EXPECT_FALSE(read_info_json(p.dir));
  }
}

TEST(InfoStatus, UnboundStatus) {
  Perch p;
  p.put(R"({"status":"unbound"})");
  EXPECT_TRUE(status_is_unbound(p.dir));
}

TEST(InfoStatus, EndpointIsLive) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const auto self = static_cast<std::uint32_t>(::getpid());
  // No record: the given pid decides.
  EXPECT_TRUE(endpoint_is_live("ghost", self, root));
  EXPECT_FALSE(endpoint_is_live("ghost", 0, root));
  fs::create_directories(root / "a");
  write_file(root / "a" / "info.json", R"({"status":"unbound"})");
  EXPECT_TRUE(endpoint_is_live("a", 0, root));
  write_file(root / "a" / "info.json", R"({"status":"offline"})");
  EXPECT_FALSE(endpoint_is_live("a", self, root));
  // A worker's record lives in its parent's nested directory.
  fs::create_directories(root / "a" / "nested" / "a-w1");
  write_file(root / "a" / "nested" / "a-w1" / "info.json", R"({"status":"online"})");
  EXPECT_TRUE(endpoint_is_live("a-w1", 0, root));
  // An id that is no endpoint id never leads to a path.
  EXPECT_FALSE(endpoint_is_live("../a", 0, root));
}

TEST(InfoStatus, PidIdentityVerdict) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto started = proc::creation_time(self);
  ASSERT_TRUE(started);
  EXPECT_EQ(pid_identity_verdict(true, self, false, 0), (PidVerdict{kVerdictAlive, *started}));
  EXPECT_EQ(pid_identity_verdict(true, self, true, *started), (PidVerdict{kVerdictAlive, *started}));
  EXPECT_EQ(pid_identity_verdict(true, self, true, *started + 1), (PidVerdict{kVerdictGone, *started}));
  EXPECT_EQ(pid_identity_verdict(true, 0, false, 0).verdict, kVerdictUnknown);
  EXPECT_EQ(pid_identity_verdict(false, self, false, 0).verdict, kVerdictUnknown);
}

}  // namespace
}  // namespace kiv::info

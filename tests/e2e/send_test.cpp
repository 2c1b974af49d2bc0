// The main road on one node, as a user drives it: one session becomes ready,
// another sends it a message and it arrives, or waits in the spool; the ring
// and its reply; who-am-I; the coded refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "msg/msg_fixture.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "proto/emit.hpp"
#include "store/trust/access.hpp"
#include "store/trust/access_write.hpp"
#include "store/node/nodeid.hpp"
#include "store/delivery/registry.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;


RunResult kiv(const std::vector<std::string>& args, std::string stdin_text = "", const EnvChanges& env = {}) {
  return run_quiet_kiv(args, std::move(stdin_text), env);
}

// A kiv process running in the background, its output collected as it comes.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    out_ = fd::Fd(out[0]);
    err_ = fd::Fd(err[0]);
    fd::Fd out_w(out[1]), err_w(err[1]);
    process::Command cmd{.program = kiv_bin(), .args = std::move(args)};
    add_quiet_env(cmd);
    cmd.stdout_fd = out_w.get();
    cmd.stderr_fd = err_w.get();
    auto child = process::start(cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (child) child_.emplace(std::move(*child));
  }
  ~Background() { kill(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until standard output (or error) holds `text`.
  bool out_has(std::string_view text, std::chrono::milliseconds deadline = 10s) { return wait(text, deadline, true); }
  bool err_has(std::string_view text, std::chrono::milliseconds deadline = 10s) { return wait(text, deadline, false); }
  const std::string& out() const { return out_text_; }

  void kill() {
    if (!child_) return;
    (void)child_->signal(SIGKILL);
    (void)child_->wait_for(10s);
    child_.reset();
  }

 private:
  bool wait(std::string_view text, std::chrono::milliseconds deadline, bool on_out) {
    return wait_until(
        [&] {
          drain();
          return (on_out ? out_text_ : err_text_).find(text) != std::string::npos;
        },
        deadline);
  }
  void drain() {
    for (auto [fd, text] : {std::pair{out_.get(), &out_text_}, std::pair{err_.get(), &err_text_}}) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  std::optional<process::Child> child_;
  fd::Fd out_, err_;
  std::string out_text_, err_text_;
};

// A temporary home whose access store exists already, as on any node past its
// first command (the first load writes a notice when it mints the store).
struct Home : MsgHome {
  Home() {
    emit::Capture minted;
    (void)access::load_access_store();
  }
};

std::string msg_block(std::string_view from, std::string_view body) {
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(body) + "</EVENT>";
}

// A ready listener for `id`, waited for until it is online.
std::unique_ptr<Background> ready(std::string_view id) {
  auto bg = std::make_unique<Background>(std::vector<std::string>{"ready", std::string(id)});
  EXPECT_TRUE(bg->err_has("READY:" + std::string(id) + "\n"));
  return bg;
}

TEST(MainRoad, ActiveOnlySendReachesTheReadyListenerLive) {
  Home h;
  auto a = ready("a");
  auto r = kiv({"send", "a", "--from", "b", "--active-only"}, "hi\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "SENT:a\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(a->out_has(msg_block("b", "hi") + "\n"));
  EXPECT_TRUE(h.spool_rows("a").empty());  // handed over, never spooled
}

TEST(MainRoad, PlainSendToAReadyListenerIsSpooledAndDrainedAtOnce) {
  Home h;
  auto a = ready("a");
  auto r = kiv({"send", "a", "--from", "b"}, "hi there");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "QUEUED:a\n");
  EXPECT_TRUE(a->out_has(msg_block("b", "hi there") + "\n"));
  EXPECT_EQ(a->out(), msg_block("b", "hi there") + "\n");
}

TEST(MainRoad, WithoutAListenerTheMessageWaitsInTheSpool) {
  Home h;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  auto r = kiv({"send", "a", "--from", "b"}, "later");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "QUEUED:a\n");

  auto audit = kiv({"spool-audit", "a"});
  EXPECT_EQ(audit.exit_code, 0);
  EXPECT_EQ(audit.out, "spool audit for a — 1 row(s)\n  #1 from=b pending\n");
  auto json = kiv({"spool-audit", "a", "--json"});
  EXPECT_EQ(
      json.out,
      R"([{"id":1,"from":"b","delivered":false,"taken_leg":null,"taken_sid":null,"taken_pid":null,"taken_at_ms":null}])"
      "\n");

  auto again = kiv({"ready", "a", "--once"});
  EXPECT_EQ(again.out, msg_block("b", "later") + "\n");
  auto taken = kiv({"spool-audit", "a"});
  EXPECT_NE(taken.out.find("#1 from=b taken by relay-backlog sid=- pid="), std::string::npos) << taken.out;
}

TEST(MainRoad, ListenerKilledBeforeTheSendLosesNothing) {
  Home h;
  auto a = ready("a");
  a->kill();
  auto r = kiv({"send", "a", "--from", "b", "--active-only"}, "still here");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "DEFERRED:a\n");  // queued, never reported SENT
  auto plain = kiv({"send", "a", "--from", "b"}, "and this");
  EXPECT_EQ(plain.err, "QUEUED:a\n");
  auto rows = h.spool_rows("a");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].delivered);
  EXPECT_FALSE(rows[1].delivered);
  EXPECT_FALSE(registry::agent_address("a", h.root()));  // the dead listener's row is gone
}

TEST(MainRoad, RingGetsTheReply) {
  Home h;
  auto a = ready("a");
  auto ring = std::async(std::launch::async, [] {
    return kiv({"ring", "a", "--from", "b", "--timeout", "60s"}, "ping?");
  });
  ASSERT_TRUE(a->out_has(msg_block("b", "ping?") + "\n", 30s));
  auto reply = kiv({"send", "b", "--from", "a", "--active-only"}, "pong!");
  EXPECT_EQ(reply.err, "SENT:b\n");
  auto r = ring.get();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, msg_block("a", "pong!") + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(h.perch("b")));  // the ring perch is gone
}

TEST(MainRoad, RingWithoutAnyAnswer) {
  Home h;
  auto none = kiv({"ring", "nobody", "--from", "b", "--timeout", "1s"}, "hello");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "NO_PERCH:nobody is not listening\n");

  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  auto queued = kiv({"ring", "a", "--from", "b", "--timeout", "0s"}, "hello");
  EXPECT_EQ(queued.exit_code, 0);
  EXPECT_EQ(queued.err,
            "QUEUED_NO_REPLY:a was not listening, so the message is spooled and still uncollected — no reply within "
            "0s. It will be delivered when a next listens.\n");
  auto noself = kiv({"ring", "a"}, "hello");
  EXPECT_EQ(noself.exit_code, 1);
  EXPECT_EQ(noself.err, "NO_SELF: ring needs a sender id (--from <id> or $DAZ_SESSION_ID)\n");
}

TEST(BadInput, EmptyBodyIsRefusedAndNothingIsSpooled) {
  Home h;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--json-payload", "{}"}}) {
    std::vector<std::string> args{"send", "a", "--from", "b"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = kiv(args, " \n\t ");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "EMPTY_MSG: refusing to send empty message to a\n");
  }
  EXPECT_TRUE(h.spool_rows("a").empty());
  auto ring = kiv({"ring", "a", "--from", "b"}, "   ");
  EXPECT_EQ(ring.err, "EMPTY_MSG: refusing to ring a with an empty message\n");
}

// A regression: a body with a NUL was queued cut short at it, and one that was
// not UTF-8 was refused as empty. Both verbs that take a body refuse it whole,
// naming the byte; a body of valid multibyte text goes out as it came.
TEST(BadInput, BodyWithANulOrMalformedByteIsRefusedByItsByte) {
  using namespace std::string_literals;
  Home h;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"abc\0def"s, "the body has a NUL byte at byte offset 3"},
      {"\0"s, "the body has a NUL byte at byte offset 0"},
      {"hi \xff there", "the body is not valid UTF-8 at byte offset 3"},
      {"caf\u00e9 \xc3(", "the body is not valid UTF-8 at byte offset 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    auto send = kiv({"send", "a", "--from", "b"}, c.body);
    EXPECT_EQ(send.exit_code, 1);
    EXPECT_EQ(send.err, "BAD_MSG_BODY: refusing to send to a: " + c.reason + " (nothing was spooled)\n");
    auto ring = kiv({"ring", "a", "--from", "b", "--timeout", "0s"}, c.body);
    EXPECT_EQ(ring.exit_code, 1);
    EXPECT_EQ(ring.err, "BAD_MSG_BODY: refusing to ring a: " + c.reason + " (nothing was sent)\n");
    EXPECT_TRUE(h.spool_rows("a").empty());
  }
  EXPECT_FALSE(std::filesystem::exists(h.perch("b")));  // no ring perch was made

  const std::string text = "caf\u00e9 \u6f22\u5b57 \U0001F600";
  auto good = kiv({"send", "a", "--from", "b"}, text + "\n");
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.err, "QUEUED:a\n");
  EXPECT_EQ(kiv({"ready", "a", "--once"}).out, msg_block("b", text) + "\n");
}

// A regression: `kiv ready` rewrote an endpoint record that did not read,
// with no notice and no copy of what it held.
TEST(BadInput, UnreadableRecordIsSetAsideByReadyWithOneNotice) {
  Home h;
  const auto dir = h.perch("a");
  std::filesystem::create_directories(dir);
  const std::string torn = R"({"id":"a","started":"1","pid":)";
  write_file(dir / "info.json", torn);

  auto r = kiv({"ready", "a", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("info.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), torn);
  EXPECT_EQ(r.err, "STORE_SET_ASIDE: " + (dir / "info.json").string() +
                       " could not be read (unreadable endpoint record); kept as " + aside[0].string() + "\nREADY:a\n");
  auto fresh = info::read_info_json(dir);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, "a");
}

TEST(BadInput, AddressErrorsAreNamedInTheirLine) {
  Home h;
  auto r = kiv({"send", "a b", "--from", "c"}, "x");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.starts_with("WAN_FAIL:a b — bad address: invalid endpoint id: endpoint id has a disallowed "
                        "character"))
      << r.err;
  auto missing = kiv({"send", "ghost", "--from", "c"}, "x");
  EXPECT_EQ(missing.err, "NO_PERCH:ghost is not listening\n");
  auto active = kiv({"send", "ghost", "--from", "c", "--active-only"}, "x");
  EXPECT_EQ(active.err, "NO_PERCH:ghost is not listening (active-only stays local-only)\n");
}

TEST(BadInput, RefusedSenderIsJudgedByItsSessionNotItsClaim) {
  Home h;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  ASSERT_EQ(kiv({"ready", "spy", "--once"}).exit_code, 0);
  ASSERT_TRUE(access::update_access_store([](access::AccessStore& s) {
    access::ensure_endpoint_acl(s, "a").rules = {{{access::SubjectKind::SenderEndpoint, "spy"},
                                                  {},
                                                  access::OriginQualifier::Any,
                                                  access::Provenance::Manual,
                                                  access::RuleDecision::Deny}};
    return true;
  }));
  auto r = kiv({"send", "a", "--from", "friend"}, "let me in", {{"KIV_AGENT_ID", "spy"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("REFUSED:a: not delivered (nothing was spooled)\n")) << r.err;
  auto ring = kiv({"ring", "a", "--from", "friend", "--timeout", "0s"}, "x", {{"KIV_AGENT_ID", "spy"}});
  EXPECT_EQ(ring.exit_code, 1);
  EXPECT_TRUE(ring.err.ends_with("REFUSED:a: not delivered (nothing was spooled)\n")) << ring.err;
  EXPECT_TRUE(h.spool_rows("a").empty());
  EXPECT_EQ(kiv({"send", "a", "--from", "friend"}, "hello").err, "QUEUED:a\n");  // no session: not the spy
}

TEST(BadInput, SpoolThatCannotBeWrittenIsNeverReportedQueued) {
  Home h;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  std::filesystem::remove(h.perch("a") / "spool.db");
  std::filesystem::create_directories(h.perch("a") / "spool.db");  // a directory where the database goes
  auto r = kiv({"send", "a", "--from", "b"}, "x");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("SPOOL_FAIL:a: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" — not delivered (nothing was spooled)\n")) << r.err;
}

TEST(NotBuiltYet, RoadsThatNeedTheBrokerSayHowTheyEnded) {
  Home h;
  ASSERT_EQ(kiv({"ready", "a", "--once"}).exit_code, 0);
  auto seal = kiv({"send", "a", "--from", "b", "--seal"}, "x");
  EXPECT_EQ(seal.exit_code, 1);
  EXPECT_EQ(seal.err, "NOT_BUILT: `kiv send --seal` (the seal ceremony) is not built yet — nothing was done\n");
  auto empty = kiv({"send", "a", "--from", "b", "--force-native"}, "  ");
  EXPECT_EQ(empty.err,
            "FORCE_NATIVE_UNDELIVERED:a: empty message (leg=empty) — --force-native is binary-or-nothing (not "
            "spooled)\n");
  EXPECT_TRUE(h.spool_rows("a").empty());

  // A hosted, controllable session is spooled, and the line says why.
  const auto me = static_cast<std::uint32_t>(::getpid());
  auto rec = info::new_info_json("hosted", "0", me, "s", "live_agent");
  rec.controllable = true;
  std::filesystem::create_directories(h.perch("hosted"));
  ASSERT_TRUE(info::update_info_locked(h.perch("hosted"), rec));
  write_file(h.perch("hosted") / "ready", "");
  auto hosted = kiv({"send", "hosted", "--from", "b"}, "x");
  EXPECT_EQ(hosted.exit_code, 0);
  EXPECT_EQ(hosted.err, "QUEUED:hosted (hosted session: delivery through the broker is not built yet)\n");
  EXPECT_EQ(h.spool_rows("hosted").size(), 1u);
}

// The hosted-session wording asks the agents registry only for a record that
// claims `controllable`; the line is the same as when the registry was asked
// first: a live listener's row means no hosted session, a dead one's row is
// pruned before it counts.
TEST(NotBuiltYet, HostedWordingFollowsTheClaimAndTheRegistry) {
  Home h;
  const auto me = static_cast<std::uint32_t>(::getpid());
  enum class Row { None, Live, Dead };
  struct Case {
    std::string id;
    std::optional<bool> controllable;
    Row row;
    bool ready;
    bool hosted;
  };
  const Case cases[] = {
      {"claim", true, Row::None, true, true},
      {"claim-listening", true, Row::Live, true, false},
      {"claim-dead-listener", true, Row::Dead, true, true},
      {"claim-not-ready", true, Row::None, false, false},
      {"no-claim", std::nullopt, Row::None, true, false},
      {"no-claim-listening", std::nullopt, Row::Live, true, false},
      {"claim-false", false, Row::Dead, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto rec = info::new_info_json(c.id, "0", me, "s", "live_agent");
    rec.controllable = c.controllable;
    std::filesystem::create_directories(h.perch(c.id));
    ASSERT_TRUE(info::update_info_locked(h.perch(c.id), rec));
    if (c.ready) write_file(h.perch(c.id) / "ready", "");
    if (c.row != Row::None) {
      ASSERT_TRUE(registry::register_agent(c.id, "127.0.0.1:1", c.row == Row::Live ? me : dead_pid(), h.root()));
    }
    // The records name this test as their process, the sender's parent: the
    // session is named, so that it does not resolve by ancestry to them.
    auto r = kiv({"send", c.id, "--from", "b"}, "x", {{"KIV_AGENT_ID", "b"}});
    EXPECT_EQ(r.exit_code, 0);
    const std::string why = c.hosted ? " (hosted session: delivery through the broker is not built yet)" : "";
    EXPECT_EQ(r.err, "QUEUED:" + c.id + why + "\n");
    EXPECT_EQ(h.spool_rows(c.id).size(), 1u);
  }
}

TEST(Whoami, ResolvesThroughEachStep) {
  Home h;
  test::ScopedEnv sid("DAZ_SESSION_ID", "harness-7");
  ASSERT_EQ(kiv({"ready", "a", "--once"}, "", {{"DAZ_SESSION_ID", "harness-7"}}).exit_code, 0);

  auto keyless = kiv({"whoami"}, "", {{"DAZ_SESSION_ID", "harness-7"}, {"COMPUTERNAME", "box"}});
  EXPECT_TRUE(keyless.out.ends_with("  (self @ this node)\n")) << keyless.out;
  ASSERT_TRUE(nodeid::load_node_key());
  auto by_session = kiv({"whoami"}, "", {{"DAZ_SESSION_ID", "harness-7"}, {"COMPUTERNAME", "box"}});
  EXPECT_EQ(by_session.exit_code, 0);
  EXPECT_TRUE(by_session.out.starts_with("SELF: a  ready_agent  ready=false alive=false  (self @ box ("))
      << by_session.out;

  auto json = kiv({"whoami", "--json"}, "", {{"KIV_ENDPOINT_ID", "a"}});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out,
            "{\n  \"id\": \"a\",\n  \"state\": \"ready_agent\",\n  \"ready\": false,\n  \"alive\": false,\n"
            "  \"unbound\": false\n}\n");

  // No record: not ready, and (as for any endpoint without a record) not known to be offline.
  auto agent = kiv({"--json", "whoami"}, "", {{"KIV_AGENT_ID", "ghost"}});
  EXPECT_EQ(agent.out, "{\n  \"id\": \"ghost\",\n  \"ready\": false,\n  \"alive\": true,\n  \"unbound\": false\n}\n");

  auto nobody = kiv({"whoami"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err, "NO_PERCH: this session owns no endpoint on this node\n");
  auto nobody_json = kiv({"whoami", "--json"});
  EXPECT_EQ(nobody_json.exit_code, 1);
  EXPECT_EQ(nobody_json.out, "{\n  \"id\": null\n}\n");
}

TEST(Whoami, ProcessAncestryAndItsAmbiguity) {
  Home h;
  const auto me = static_cast<std::uint32_t>(::getpid());  // the parent of every kiv this test runs
  auto own = [&](std::string_view id) {
    std::filesystem::create_directories(h.perch(id));
    ASSERT_TRUE(info::update_info_locked(h.perch(id), info::new_info_json(std::string(id), "0", me, "s", "agent")));
  };
  own("mine");
  EXPECT_TRUE(kiv({"whoami"}).out.starts_with("SELF: mine  agent  ready=false alive=true"));
  own("twin");
  auto r = kiv({"whoami"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string p = std::to_string(me);
  const std::string ids = r.err.find("endpoints mine, twin") != std::string::npos ? "mine, twin" : "twin, mine";
  EXPECT_EQ(r.err, "SELF_DETECT_AMBIGUOUS:" + p + ": endpoints " + ids + " all record process " + p +
                       " as their owner, so this session cannot tell which one it is and will not guess. Messages "
                       "carry the id you pass to --from. Bind each endpoint from its own session to make the sender "
                       "resolvable.\nNO_PERCH: this session owns no endpoint on this node\n");
}

TEST(HowTo, ListsTopicsAndRefusesUnknownOnes) {
  Home h;
  auto list = kiv({"how-to"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_TRUE(list.out.starts_with("Topics (kiv how-to <topic>):\n  ready   receive messages"))
      << list.out;  // markup rendered
  auto unknown = kiv({"how-to", "READY"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.err.starts_with("NO_SUCH_TOPIC:READY — topics:\n  ready ")) << unknown.err;
  auto json = kiv({"how-to", "send", "--json"});
  EXPECT_TRUE(json.out.starts_with("{\n  \"topic\": \"send\",\n  \"topics\": [],\n  \"body\": \"# how-to: send"))
      << json.out;
}

}  // namespace
}  // namespace kiv::test

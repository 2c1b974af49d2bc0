// The inbound firewall verdict: its document forms, a verdict that counts
// only while its recording process runs the recorded executable, what a
// damaged document reads as, and the operator's texts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc.hpp"
#include "store/scoped_home.hpp"
#include "store/trust/inbound.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace inbound;

struct Form {
  const char* golden;
  InboundVerdict verdict;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"ok", Ok{}},
      {"missing", Missing{"sudo ufw allow proto udp to any port 4711"}},
      {"path_mismatch", PathMismatch{"/usr/bin/kiv", "/opt/kiv/bin/kiv", "kiv node firewall --repair"}},
      {"blocked", Blocked{"ufw", "sudo ufw allow proto udp to any port 4711"}},
      {"unverified", Unverified{"nftables", "sudo nft list ruleset"}},
      {"unknown", Unknown{}},
  };
  return all;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::string own_exe() { return proc::query_image_name(own_pid()).value_or(""); }

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

std::string record_text(std::uint32_t pid, const std::string& exe, const std::string& verdict_members) {
  return R"({"binder_pid":)" + std::to_string(pid) + R"(,"binder_path":")" + exe + R"(",)" + verdict_members + "}";
}

TEST(Inbound, EveryVerdictIsWrittenInItsGoldenForm) {
  TempDir d;
  const auto doc = d.path() / "identity" / "inbound.json";
  for (const auto& f : forms()) {
    record_inbound_check_at(doc, 4242, "/opt/kiv/bin/kiv", f.verdict);
    EXPECT_EQ(read_file(doc), golden("inbound/" + std::string(f.golden) + ".json")) << f.golden;
  }
}

TEST(Inbound, AVerdictReadsBackWhileItsBinderRuns) {
  ScopedHome home;
  ASSERT_FALSE(own_exe().empty());
  EXPECT_EQ(inbound_record_path(), home.path() / "identity" / "inbound.json");
  for (const auto& f : forms()) {
    record_inbound_check(own_exe(), f.verdict);
    EXPECT_EQ(load_inbound_record(), f.verdict) << f.golden;
  }
}

TEST(Inbound, AVerdictWhoseBinderIsGoneOrAnotherProgramReadsUnknown) {
  TempDir d;
  const auto doc = d.path() / "inbound.json";
  const InboundVerdict blocked = Blocked{"ufw", "fix it"};
  EXPECT_EQ(load_inbound_record_from(doc), InboundVerdict{Unknown{}});  // no document

  record_inbound_check_at(doc, dead_pid(), own_exe(), blocked);
  EXPECT_EQ(load_inbound_record_from(doc), InboundVerdict{Unknown{}});
  record_inbound_check_at(doc, 0, own_exe(), blocked);
  EXPECT_EQ(load_inbound_record_from(doc), InboundVerdict{Unknown{}});
  record_inbound_check_at(doc, own_pid(), own_exe() + "-old", blocked);
  EXPECT_EQ(load_inbound_record_from(doc), InboundVerdict{Unknown{}});

  // Only the case of ASCII letters may differ.
  std::string flipped = own_exe();
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  record_inbound_check_at(doc, own_pid(), flipped, blocked);
  EXPECT_EQ(load_inbound_record_from(doc), blocked);
}

TEST(Inbound, DamagedDocumentsReadUnknownAndLooseOnesLoad) {
  TempDir d;
  const auto doc = d.path() / "inbound.json";
  const std::string exe = own_exe();
  const std::string unknown_forms[] = {
      "not json",
      "[]",
      record_text(own_pid(), exe, R"("fix":"x")"),                                         // no verdict
      record_text(own_pid(), exe, R"("verdict":"open")"),                                  // unknown tag
      record_text(own_pid(), exe, R"("verdict":6)"),                                       // no such number
      record_text(own_pid(), exe, R"("verdict":"path_mismatch","rule_path":"a","running_path":"b")"),
      record_text(own_pid(), exe, R"("verdict":"missing","fix":"a","fix":"b")"),           // given twice
      record_text(own_pid(), exe, R"("verdict":"ok","verdict":"ok")"),
      record_text(own_pid(), exe, R"("verdict":"missing","fix":1)"),
      R"({"binder_pid":4294967296,"binder_path":"x","verdict":"ok"})",
      R"({"binder_path":")" + exe + R"(","verdict":"ok"})",
      record_text(own_pid(), exe, R"("verdict":"ok","binder_pid":1)"),
  };
  for (const auto& text : unknown_forms) {
    write_file(doc, text);
    EXPECT_EQ(load_inbound_record_from(doc), InboundVerdict{Unknown{}}) << text;
    for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  }

  write_file(doc, record_text(own_pid(), exe, R"("verdict":2,"rule_path":"a","running_path":"b","fix":"c")"));
  EXPECT_EQ(load_inbound_record_from(doc), (InboundVerdict{PathMismatch{"a", "b", "c"}}));
  write_file(doc, record_text(own_pid(), exe, R"("verdict":"missing","firewall":"ufw","fix":"c","fix2":[1])"));
  EXPECT_EQ(load_inbound_record_from(doc), InboundVerdict{Missing{"c"}});
}

TEST(Inbound, OperatorTexts) {
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    InboundVerdict verdict;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {Ok{}, std::nullopt},
      {Unknown{}, std::nullopt},
      {Missing{"F"},
       "warning: no firewall rule admits inbound UDP to the kiv daemon " + dash +
           " joins/pairing toward this node may be silently blocked (the NO_SEED_HOLDER shape). Fix:\n  F\n"},
      {PathMismatch{"R", "D", "F"},
       "warning: the kiv firewall rule admits a DIFFERENT binary than the running daemon, so inbound UDP is blocked "
       "despite the rule existing.\n  rule admits: R\n  daemon runs:  D\nFix:\n  F\n"},
      {Blocked{"ufw", "F"}, "warning: ufw is active and does not admit inbound UDP to the port this daemon bound " +
                                dash + " joins/pairing toward this node may be silently blocked. Fix:\n  F\n"},
      {Unverified{"nftables", "C"},
       "note: nftables is active and kiv could not read its ruleset (it needs root), so inbound UDP to this daemon is "
       "unverified " +
           dash + " not known blocked, not known open. Check:\n  C\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_warning(c.verdict), c.text) << c.verdict.index();
}

}  // namespace
}  // namespace kiv::test

// A complete manifest using every key: its records, the writer's round trip,
// a missing required key; and the small operations on the model.
#include <gtest/gtest.h>

#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest_support.hpp"
#include "support/support.hpp"

namespace kiv::manifest::testing {
namespace {

std::string complete() {
  return kiv::test::read_file(std::string(KIV_FIXTURE_DIR) + "/manifest/complete.toml").value_or("");
}

toml_source::Value str(std::string s) { return toml_source::Value(toml_source::Value::Data(std::move(s))); }

TEST(ManifestSample, EveryKeyReadsIntoItsRecord) {
  auto parsed = parse_manifest(complete());
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Manifest& m = *parsed;

  EXPECT_EQ(m.adapter, (Adapter{"usbdesk", AdapterKind::Shell, "1.4.0", "0.60", {"LiveAgent", "Worker"}, "ud",
                                "usb desk", {"Agent.EXE"}}));
  EXPECT_EQ(m.hooks.at("SessionStart"), (Hook{"kiv api seed --adapter usbdesk", {"session_id", "cwd"}, true}));
  EXPECT_EQ(m.hooks.at("Stop"), (Hook{"kiv api state", {}, false}));

  EXPECT_EQ(m.session.commune_dir, "drop/commune");
  EXPECT_EQ(m.session.signoff_dir, "drop/signoff");
  EXPECT_EQ(*m.session.self, (SessionRole{"harness --id {id} --dir {adapter_dir}", "{adapter_dir}/work", "UD_GUARD", true,
                                          {"UD_TOKEN"}, {"id", "adapter_dir"}, 120}));
  EXPECT_EQ(m.session.psyche_resume->invocation_budget_secs, 45u);
  EXPECT_EQ(session_roles(m.session).size(), 7u);

  EXPECT_EQ(m.env.at("UD_HOME"), (EnvVar{EnvDirection::Inject, "{adapter_dir}/home", "hosted"}));
  EXPECT_EQ(m.env.at("UD_PROJECT"), (EnvVar{EnvDirection::Read, std::nullopt, std::nullopt}));
  EXPECT_EQ(*m.history, (History{HistoryStrategy::LocateNormalize, "ud-history", "{session_id}.jsonl", "ud-normalize"}));
  EXPECT_EQ(*m.digest, (Digest{DigestStrategy::LocateNormalize, "ud-digest {source}", "logs/{session_id}.log", 5u, 0u, false}));
  EXPECT_EQ(*m.inject, (Inject{{InjectMethod::Hook, InjectMethod::Relay}, {InjectMethod::Pty, InjectMethod::Http}}));
  EXPECT_EQ(*m.io, (Io{true, false, NowSignalSpec{{"HINTS", "SHELLS"}, {"SHELLS"}, 3u}}));
  EXPECT_FALSE(m.shortform_enabled());
  EXPECT_EQ(m.message_idle_translation_binary->command, "{adapter_dir}/bin/translate --mode idle");
  EXPECT_EQ(*m.service, (Service{"{adapter_dir}/bin/usbd", ServiceStart::Bind, 5000}));
  EXPECT_EQ(*m.identity, (Identity{SessionIdSource::UuidInject, "harness.exe"}));
  EXPECT_EQ(*m.update, (Update{UpdateAvenue::GhRelease, "ud-update", "example/usbdesk", "^bin/", "usbdesk.kiv",
                               std::string(64, '0'), true, "ud-uninstall", "Reload the plugin in running sessions.",
                               UpdatePost{"{adapter_dir}/bin/post", true}, Transport::Gh}));

  const Shell& s = *m.shell;
  EXPECT_EQ(s.spawn, "{adapter_dir}/bin/usbd-shell --link {link_token}");
  EXPECT_TRUE(s.ephemeral && s.persistent && s.can_shutdown);
  EXPECT_EQ(s.broadcast, Broadcast::SameNode);
  EXPECT_EQ(s.command_receipt, CommandReceipt::Stdin);
  EXPECT_EQ(s.pre_close, "detach all");
  EXPECT_EQ(s.close_timeout_ms, 2500u);
  EXPECT_EQ(s.wake_command, "{adapter_dir}/bin/wait-for-device");
  EXPECT_EQ(s.require_approval, ShellApproval::Remembered);
  EXPECT_EQ(s.max_instances_per_owner, 4u);
  EXPECT_EQ(s.over_cap, OverCap::Approve);
  EXPECT_EQ(s.capabilities.at("attach"), (ShellCapability{{"device", "port"}, ShellApproval::Always, "hid"}));
  EXPECT_EQ(s.capabilities.at("list"), ShellCapability{});
  EXPECT_EQ(s.sensory.types, (std::vector<std::string>{"frame", "frame"}));
  EXPECT_EQ(s.drive.types, (std::vector<std::string>{"cursor"}));
  EXPECT_EQ(s.tunnel, (Tunnel{true, "usbip-urb"}));

  ASSERT_EQ(m.profiles.size(), 2u);
  EXPECT_TRUE(m.profiles.at("strict").is<toml_source::Table>());
  EXPECT_EQ(m.strings.at("greeting"), str("hello"));
  EXPECT_EQ(m.hints.size(), 2u);
  EXPECT_TRUE(m.hints[1].regex);

  EXPECT_TRUE(check_role_templates(m));
  EXPECT_EQ(undeclared_manifest_keys(complete()), std::vector<std::string>{});
}

TEST(ManifestSample, RoundTripsThroughTheWriter) {
  auto m = parse_manifest(complete());
  ASSERT_TRUE(m) << m.error().text();
  const toml_source::Value tree = write_manifest(*m);
  auto back = read_manifest(tree);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *m);
  EXPECT_TRUE(validate_manifest(*back));

  const std::string text = toml_source::to_text(*tree.get<toml_source::Table>());
  auto again = parse_manifest(text);
  ASSERT_TRUE(again) << again.error().text() << "\n" << text;
  EXPECT_EQ(*again, *m);
}

TEST(ManifestSample, AProfileLeafReplacedAndReadBack) {
  auto m = parse_manifest(complete());
  ASSERT_TRUE(m);
  toml_source::Value tree = write_manifest(*m);
  auto& shell = *tree.get<toml_source::Table>()->at("shell").get<toml_source::Table>();
  shell.insert_or_assign("over_cap", str("Approve"));
  auto bad = read_manifest(tree);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "manifest parse error: unknown variant `Approve`, expected `reject` or `approve`\nin `shell.over_cap`");
  shell.insert_or_assign("over_cap", str("reject"));
  auto good = read_manifest(tree);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->shell->over_cap, OverCap::Reject);
}

TEST(ManifestSample, RemovingARequiredKey) {
  struct Case {
    std::string table;  // the header the line stands under
    std::string line;
    std::string missing;
  };
  const Case cases[] = {
      {"[adapter]", "name = \"usbdesk\"\n", "name"},
      {"[adapter]", "version = \"1.4.0\"\n", "version"},
      {"[adapter]", "min_kiv_core_version = \"0.60\"\n", "min_kiv_core_version"},
      {"[shell]", "spawn = \"{adapter_dir}/bin/usbd-shell --link {link_token}\"\n", "spawn"},
      {"[service]", "start = \"bind\"\n", "start"},
      {"[identity]", "session_id_source = \"uuid_inject\"\n", "session_id_source"},
      {"[update]", "avenue = \"gh_release\"\n", "avenue"},
      {"[env.UD_PROJECT]", "direction = \"read\"\n", "direction"},
      {"[digest]", "extractor = \"ud-digest {source}\"\n", "extractor"},
      {"[history]", "strategy = \"locate_normalize\"\n", "strategy"},
      {"[hooks.Stop]", "fires = \"kiv api state\"\n", "fires"},
      {"[session.resume]", "command = \"harness --resume {session_id}\"\n", "command"},
      {"[update.post]", "command = \"{adapter_dir}/bin/post\"\n", "command"},
  };
  for (const auto& c : cases) {
    std::string text = complete();
    const size_t at = text.find(c.line, text.find(c.table + "\n"));
    ASSERT_NE(at, std::string::npos) << c.line;
    text.erase(at, c.line.size());
    auto r = parse_manifest(text);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().kind, ManifestError::Kind::Parse);
    EXPECT_EQ(r.error().reader.message, "missing field `" + c.missing + "`") << c.line;
  }
}

TEST(ManifestSample, WrittenFormsLeaveDefaultsOut) {
  struct Case {
    std::string tables;
    std::string expected;  // the written manifest as TOML text
  };
  const std::string adapter = "[adapter]\nkind = 'harness'\nmin_kiv_core_version = '0.1'\nname = 'a'\nversion = '1'\n";
  const Case cases[] = {
      {"", adapter},
      {"[session.self]\ncommand = 'h'\nenv_remove = []\nkeys = []\n",
       adapter + "\n[session.self]\ncommand = 'h'\ndetach = false\n"},
      {"[identity]\nsession_id_source = 'uuid_inject'\n", adapter + "\n[identity]\nsession_id_source = 'uuid_inject'\n"},
      {"[io]\ncompliance = true\n", adapter + "\n[io]\ncompliance = true\n"},
      {"[service]\ncommand = 'c'\nstart = 'bind'\n", adapter + "\n[service]\ncommand = 'c'\nstart = 'bind'\nstop_grace_ms = 30000\n"},
      {"[update]\navenue = 'gh_release'\nrepo = 'r'\ntransport = 'auto'\n",
       adapter + "\n[update]\navenue = 'gh_release'\nrepo = 'r'\nself_verifies = false\n"},
      {"[digest]\nextractor = 'x'\nstrategy = 'fetcher'\n", adapter + "\n[digest]\nextractor = 'x'\nstrategy = 'fetcher'\n"},
      {"[inject]\nidle = []\n", adapter + "\n[inject]\n"},
      {"[hooks.SessionStart]\nfires = 'f'\n", adapter + "\n[hooks.SessionStart]\ncan_inject = false\nfires = 'f'\n"},
      {"[env.X]\ndirection = 'read'\nbogus = 1\n", adapter + "\n[env.X]\ndirection = 'read'\n"},
  };
  for (const auto& c : cases) {
    const Manifest m = read_ok(kHeader + c.tables);
    const toml_source::Value written = write_manifest(m);
    const auto& tree = *written.get<toml_source::Table>();
    auto expected = toml_source::parse(c.expected);
    ASSERT_TRUE(expected) << c.expected;
    EXPECT_EQ(tree, *expected) << c.tables << "\n" << toml_source::to_text(tree);
  }
  const Manifest shell = read_ok(kHeader + "[shell]\nspawn = 's'\nover_cap = 'reject'\nrequire_approval = 'none'\n"
                                     "[shell.tunnel]\nenable = false\n[shell.sensory]\ntypes = []\n");
  const toml_source::Value tree = write_manifest(shell);
  const auto& written = *tree.get<toml_source::Table>()->at("shell").get<toml_source::Table>();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"can_shutdown", "ephemeral", "persistent", "spawn"}));
}

TEST(ManifestSample, ShortformAndDisplayNames) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"[io]\ncompliance = true\n", true},
      {"[io]\ncompliance = true\nshortform = false\n", false},
      {"[io]\nshortform = true\n", false},
      {"[io]\ncompliance = false\nshortform = true\n", false},
  };
  for (const auto& [tables, enabled] : cases) EXPECT_EQ(read_ok(kHeader + tables).shortform_enabled(), enabled) << tables;
  EXPECT_EQ(display_name(OverCap::Reject), "Reject");
  EXPECT_EQ(display_name(OverCap::Approve), "Approve");
  EXPECT_EQ(display_name(ShellApproval::None), "None");
  EXPECT_EQ(display_name(ShellApproval::Remembered), "Remembered");
  EXPECT_EQ(display_name(ShellApproval::Always), "Always");
}

TEST(ManifestSample, HintKeywordMatch) {
  struct Case {
    std::vector<std::string> keywords;
    bool regex;
    std::string text;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {{"Deploy", "release"}, false, "Ready to RELEASE now", "release"},
      {{"Deploy", "release"}, false, "predeployment", "Deploy"},
      {{"^fix"}, true, "Fix it", std::nullopt},
      {{"(?i)^fix"}, true, "Fix it", "(?i)^fix"},
      {{"(unclosed", "it$"}, true, "Fix it", "it$"},
      {{""}, false, "anything", ""},
      {{""}, true, "anything", ""},
      {{}, false, "anything", std::nullopt},
      {{"ΣΊΣΥΦΟΣ"}, false, "ο σίσυφος", "ΣΊΣΥΦΟΣ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hint_keyword_match(Hint{c.keywords, "t", c.regex}, c.text), c.match) << c.text;
  }
}

}  // namespace
}  // namespace kiv::manifest::testing

// The section readers, from a document and from a value tree.
#include <gtest/gtest.h>

#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest_support.hpp"

namespace kiv::manifest::testing {
namespace {

struct Case {
  const char* name;
  std::string text;       // the whole manifest
  const char* document;   // the bare message from the document, "" when it reads
  const char* tree = nullptr;  // from the value tree, when it differs
};

// Tables follow the header; root-level keys must come before it.
std::string h(const std::string& rest) { return kHeader + rest; }
std::string r(const std::string& rest) { return rest + kHeader; }

const Case kCases[] = {
    // Root.
    {"empty document", "", "missing field `adapter`"},
    {"header only", kHeader, ""},
    {"adapter under another case", "[Adapter]\nname='a'\nversion='1'\nmin_kiv_core_version='0'", "missing field `adapter`"},
    {"section error before missing adapter", "[service]\ncommand = 1", "invalid type: integer `1`, expected a string"},
    {"unknown top-level keys", r("bogus = 1\n[other]\nx = [1, {y = 2}]\n"), ""},
    {"hints as a table", h("[hints]\ntext = 'x'\n"), "invalid type: map, expected a sequence"},
    {"hooks not a table", r("hooks = 1\n"), "invalid type: integer `1`, expected a map"},
    {"env as an array", r("env = []\n"), "invalid type: sequence, expected a map"},
    {"strings not a table", r("strings = 'x'\n"), "invalid type: string \"x\", expected a map"},
    {"translation as a string", r("message-idle-translation-binary = 'x'\n"),
     "invalid type: string \"x\", expected struct IdleTranslationBinary"},
    {"translation with underscores is unknown", r("message_idle_translation_binary = 'x'\n"), ""},
    {"adapter positional form", "adapter = ['a', 'harness', '1', '0.1']", ""},
    // [adapter].
    {"empty adapter", "[adapter]\n", "missing field `name`"},
    {"adapter without version", "[adapter]\nname='a'\nmin_kiv_core_version='0'", "missing field `version`"},
    {"adapter kind Shell", h("kind = 'Shell'\n"), "unknown variant `Shell`, expected `harness` or `shell`"},
    {"adapter kind with a blank", h("kind = 'shell '\n"), "unknown variant `shell `, expected `harness` or `shell`"},
    {"adapter kind empty", h("kind = ''\n"), "unknown variant ``, expected `harness` or `shell`"},
    {"adapter version a float", "[adapter]\nname='a'\nversion=1.5\nmin_kiv_core_version='0'",
     "invalid type: floating point `1.5`, expected a string"},
    {"adapter list with an integer", h("hostable_types = ['a', 1]\n"), "invalid type: integer `1`, expected a string"},
    {"adapter list as a string", h("host_binaries = 'x'\n"), "invalid type: string \"x\", expected a sequence"},
    {"adapter as a string", "adapter = 'x'", "invalid type: string \"x\", expected struct Adapter"},
    {"adapter empty array", "adapter = []", "invalid length 0, expected struct Adapter with 8 elements"},
    {"adapter one element", "adapter = ['a']", "invalid length 2, expected struct Adapter with 8 elements"},
    {"adapter three elements", "adapter = ['a', 'harness', '1']", "invalid length 3, expected struct Adapter with 8 elements"},
    {"adapter as array of tables", "[[adapter]]\nname = 'a'", "invalid type: map, expected a string"},
    {"kind as a one-key table", h("kind = { shell = {} }\n[shell]\nspawn='s'\n"), ""},
    {"kind as an integer", h("kind = 1\n"), "wanted string or table", "invalid type: unit variant, expected string only"},
    {"kind as an array", h("kind = ['shell']\n"), "wanted string or table", "invalid type: unit variant, expected string only"},
    {"kind table with a non-empty array", h("kind = { shell = [1] }\n"), "expected empty table", "expected empty array"},
    // [session] and roles.
    {"session as a string", r("session = 'x'\n"), "invalid type: string \"x\", expected struct Session"},
    {"session directory an integer", h("[session]\ncommune_dir = 5\n"), "invalid type: integer `5`, expected a string"},
    {"role without command", h("[session.self]\ncwd = 'x'\n"), "missing field `command`"},
    {"role with Command", h("[session.self]\nCommand = 'x'\n"), "missing field `command`"},
    {"role detach a string", h("[session.self]\ncommand = 'h'\ndetach = 'yes'\n"),
     "invalid type: string \"yes\", expected a boolean"},
    {"bad detach reported before missing command", h("[session.self]\ndetach = 'yes'\n"),
     "invalid type: string \"yes\", expected a boolean"},
    {"budget negative", h("[session.self]\ncommand = 'h'\ninvocation_budget_secs = -1\n"),
     "invalid value: integer `-1`, expected u64"},
    {"budget fractional", h("[session.self]\ncommand = 'h'\ninvocation_budget_secs = 1.5\n"),
     "invalid type: floating point `1.5`, expected u64"},
    {"env_remove a string", h("[session.self]\ncommand = 'h'\nenv_remove = 'A'\n"),
     "invalid type: string \"A\", expected a sequence"},
    {"keys with an integer", h("[session.self]\ncommand = 'h'\nkeys = [1]\n"), "invalid type: integer `1`, expected a string"},
    {"role as a string", h("[session]\nself = 'h'\n"), "invalid type: string \"h\", expected struct SessionRole"},
    {"role empty array", h("[session]\nself = []\n"), "invalid length 0, expected struct SessionRole with 7 elements"},
    {"role array of tables", h("[[session.self]]\ncommand = 'h'\n"), "invalid type: map, expected a string"},
    {"role eight elements", h("[session]\nself = ['h', 'd', 'G', false, [], [], 5, 'x']\n"), "",
     "invalid length 8, expected fewer elements in array"},
    {"role date-time", h("[session]\nself = 1979-05-27\n"), "missing field `command`",
     "invalid type: string \"1979-05-27\", expected struct SessionRole"},
    // [identity].
    {"identity empty", h("[identity]\n"), "missing field `session_id_source`"},
    {"identity word uuid", h("[identity]\nsession_id_source = 'uuid'\n"),
     "unknown variant `uuid`, expected `post_spawn` or `uuid_inject`"},
    {"identity empty array", r("identity = []\n"), "invalid length 0, expected struct Identity with 2 elements"},
    {"identity three elements", r("identity = ['post_spawn', 'x', 'y']\n"), "",
     "invalid length 3, expected fewer elements in array"},
    {"identity as a string", r("identity = 'x'\n"), "invalid type: string \"x\", expected struct Identity"},
    // [env].
    {"env entry empty", h("[env.X]\n"), "missing field `direction`"},
    {"env direction upper case", h("[env.X]\ndirection = 'READ'\n"), "unknown variant `READ`, expected `inject` or `read`"},
    {"env value a number", h("[env.X]\ndirection = 'read'\nvalue = 1\n"), "invalid type: integer `1`, expected a string"},
    {"env bad channel before missing direction", h("[env.X]\nvalue = 'v'\nchannel = []\n"),
     "invalid type: sequence, expected a string"},
    {"env entry as a string", r("env = { X = 'read' }\n"), "invalid type: string \"read\", expected struct EnvVar"},
    {"env entry empty array", r("env = { X = [] }\n"), "invalid length 0, expected struct EnvVar with 3 elements"},
    // [inject].
    {"inject word upper case", h("[inject]\nidle = ['pty', 'HTTP']\n"),
     "unknown variant `HTTP`, expected one of `pty`, `hook`, `relay`, `http`"},
    {"inject list as a string", h("[inject]\nactivity = 'hook'\n"), "invalid type: string \"hook\", expected a sequence"},
    {"inject as a string", r("inject = 'x'\n"), "invalid type: string \"x\", expected struct Inject"},
    // [io].
    {"io compliance a string", h("[io]\ncompliance = 'yes'\n"), "invalid type: string \"yes\", expected a boolean"},
    {"io max_lines negative", h("[io.now_signal]\nmax_lines = -3\n"), "invalid value: integer `-3`, expected usize"},
    {"io only a table", h("[io.now_signal.only]\nx = 1\n"), "invalid type: map, expected a sequence"},
    {"now_signal as a string", h("[io]\nnow_signal = 'x'\n"), "invalid type: string \"x\", expected struct NowSignalSpec"},
    // [[hints]].
    {"hint without text", h("[[hints]]\nkeywords = ['a']\n"), "missing field `text`"},
    {"hint regex a string", h("[[hints]]\ntext = 't'\nregex = 'true'\n"), "invalid type: string \"true\", expected a boolean"},
    {"hint array of one", r("hints = [[['k']]]\n"), "invalid length 1, expected struct Hint with 3 elements"},
    // [history] and [digest].
    {"history without strategy", h("[history]\nfetcher = 'f'\n"), "missing field `strategy`"},
    {"history strategy capital", h("[history]\nstrategy = 'Fetcher'\n"),
     "unknown variant `Fetcher`, expected one of `fetcher`, `locate_normalize`, `native`"},
    {"history empty array", r("history = []\n"), "invalid length 0, expected struct History with 4 elements"},
    {"digest empty", h("[digest]\n"), "missing field `extractor`"},
    {"digest Extractor", h("[digest]\nExtractor = 'x'\n"), "missing field `extractor`"},
    {"digest window negative", h("[digest]\nextractor = 'x'\nwindow_turns = -1\n"),
     "invalid value: integer `-1`, expected usize"},
    {"digest sprint_collapse a string", h("[digest]\nextractor = 'x'\nsprint_collapse = 'false'\n"),
     "invalid type: string \"false\", expected a boolean"},
    {"digest strategy unknown", h("[digest]\nextractor = 'x'\nstrategy = 'locate-normalize'\n"),
     "unknown variant `locate-normalize`, expected `locate_normalize` or `fetcher`"},
    {"digest array with only a command", r("digest = ['cmd']\n"),
     "unknown variant `cmd`, expected `locate_normalize` or `fetcher`"},
    {"digest empty array", r("digest = []\n"), "invalid length 1, expected struct Digest with 6 elements"},
    // [service].
    {"service empty", h("[service]\n"), "missing field `command`"},
    {"service without start", h("[service]\ncommand = 'c'\n"), "missing field `start`"},
    {"service start capital", h("[service]\ncommand = 'c'\nstart = 'BOOT'\n"), "unknown variant `BOOT`, expected `boot` or `bind`"},
    {"service grace negative", h("[service]\ncommand = 'c'\nstart = 'boot'\nstop_grace_ms = -1\n"),
     "invalid value: integer `-1`, expected u64"},
    {"service grace quoted", h("[service]\ncommand = 'c'\nstart = 'boot'\nstop_grace_ms = '5'\n"),
     "invalid type: string \"5\", expected u64"},
    {"service command an array", h("[service]\ncommand = ['a']\nstart = 'boot'\n"), "invalid type: sequence, expected a string"},
    {"service one element", r("service = ['c']\n"), "invalid length 1, expected struct Service with 3 elements"},
    // [update].
    {"update empty", h("[update]\n"), "missing field `avenue`"},
    {"update avenue with a dash", h("[update]\navenue = 'file-pull'\n"),
     "unknown variant `file-pull`, expected one of `delegated`, `file_pull`, `gh_release`"},
    {"update transport capital", h("[update]\navenue = 'gh_release'\ntransport = 'GH'\n"),
     "unknown variant `GH`, expected one of `https`, `gh`, `auto`"},
    {"update post without command", h("[update]\navenue = 'delegated'\n[update.post]\nself_verifies = true\n"),
     "missing field `command`"},
    {"update post empty array", h("[update]\navenue = 'delegated'\npost = []\n"),
     "invalid length 0, expected struct UpdatePost with 2 elements"},
    {"update post array of tables", h("[update]\navenue = 'delegated'\n[[update.post]]\ncommand = 'p'\n"),
     "invalid type: map, expected a string"},
    {"update empty array", r("update = []\n"), "invalid length 0, expected struct Update with 11 elements"},
    {"transport from a tree as an integer", h("[update]\navenue = 'gh_release'\ntransport = 1\n"), "wanted string or table",
     "invalid type: unit variant, expected string only"},
    // [hooks].
    {"hook without fires", h("[hooks.Stop]\nreads = ['a']\n"), "missing field `fires`"},
    {"hook fires an array", h("[hooks.Stop]\nfires = ['a']\n"), "invalid type: sequence, expected a string"},
    {"hook can_inject a string", h("[hooks.Stop]\nfires = 'f'\ncan_inject = 'true'\n"),
     "invalid type: string \"true\", expected a boolean"},
    {"hook as a number", r("hooks = { Stop = 5 }\n"), "invalid type: integer `5`, expected struct Hook"},
    {"hook empty array", r("hooks = { Stop = [] }\n"), "invalid length 0, expected struct Hook with 3 elements"},
    // [shell] and its tables.
    {"shell empty", h("[shell]\n"), "missing field `spawn`"},
    {"shell bad value before missing spawn", h("[shell]\nclose_timeout_ms = -1\n"), "invalid value: integer `-1`, expected u64"},
    {"shell broadcast with underscore", h("[shell]\nspawn = 's'\nbroadcast = 'same_node'\n"),
     "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
    {"shell receipt unknown", h("[shell]\nspawn = 's'\ncommand_receipt = 'pipe'\n"),
     "unknown variant `pipe`, expected one of `http`, `stdin`, `relay`"},
    {"shell approval capital", h("[shell]\nspawn = 's'\nrequire_approval = 'Always'\n"),
     "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
    {"shell cap above u32", h("[shell]\nspawn = 's'\nmax_instances_per_owner = 4294967296\n"),
     "invalid value: integer `4294967296`, expected u32"},
    {"shell cap negative", h("[shell]\nspawn = 's'\nmax_instances_per_owner = -1\n"),
     "invalid value: integer `-1`, expected u32"},
    {"shell ephemeral a string", h("[shell]\nspawn = 's'\nephemeral = 'true'\n"), "invalid type: string \"true\", expected a boolean"},
    {"shell empty array", r("shell = []\n"), "invalid length 0, expected struct Shell with 16 elements"},
    {"shell as a number", r("shell = 5\n"), "invalid type: integer `5`, expected struct Shell"},
    {"over_cap capital", h("[shell]\nspawn = 's'\nover_cap = 'Approve'\n"), "unknown variant `Approve`, expected `reject` or `approve`"},
    {"over_cap empty", h("[shell]\nspawn = 's'\nover_cap = ''\n"), "unknown variant ``, expected `reject` or `approve`"},
    {"over_cap one-key table", h("[shell]\nspawn = 's'\nover_cap = { reject = [] }\n"), ""},
    {"over_cap two keys", h("[shell]\nspawn = 's'\nover_cap = { reject = {}, approve = {} }\n"),
     "wanted exactly 1 element, more than 1 element"},
    {"capability as a string", h("[shell]\nspawn = 's'\ncapabilities = { x = 'y' }\n"),
     "invalid type: string \"y\", expected struct ShellCapability"},
    {"capability args a string", h("[shell.capabilities.x]\nargs = 'a'\n[shell]\nspawn = 's'\n"),
     "invalid type: string \"a\", expected a sequence"},
    {"capability approval unknown", h("[shell]\nspawn = 's'\n[shell.capabilities.x]\nrequire_approval = 'sometimes'\n"),
     "unknown variant `sometimes`, expected one of `none`, `remembered`, `always`"},
    {"drive types a string", h("[shell]\nspawn = 's'\n[shell.drive]\ntypes = 'frame'\n"),
     "invalid type: string \"frame\", expected a sequence"},
    {"drive array of a string", h("[shell]\nspawn = 's'\ndrive = ['frame']\n"), "invalid type: string \"frame\", expected a sequence"},
    {"tunnel array of a string", h("[shell]\nspawn = 's'\ntunnel = ['x']\n"), "invalid type: string \"x\", expected a boolean"},
    {"tunnel enable a string", h("[shell]\nspawn = 's'\n[shell.tunnel]\nenable = 'yes'\n"), "invalid type: string \"yes\", expected a boolean"},
    {"tunnel as a string", h("[shell]\nspawn = 's'\ntunnel = 'x'\n"), "invalid type: string \"x\", expected struct Tunnel"},
    {"drive as a number", h("[shell]\nspawn = 's'\ndrive = 1\n"), "invalid type: integer `1`, expected struct Drive"},
    {"sensory misspelt types", h("[shell]\nspawn = 's'\n[shell.sensory]\ntype = ['x']\n"), ""},
};

TEST(ManifestRead, EveryReaderFromBothSources) {
  for (const auto& c : kCases) {
    const ReadOutcome got = read_both(c.text);
    EXPECT_EQ(got.document, c.document) << c.name;
    EXPECT_EQ(got.tree, c.tree ? c.tree : c.document) << c.name;
  }
}

TEST(ManifestRead, HeaderOnlyGivesEveryDefault) {
  const Manifest m = read_ok(kHeader);
  EXPECT_EQ(m.adapter.kind, AdapterKind::Harness);
  EXPECT_TRUE(m.adapter.hostable_types.empty());
  EXPECT_FALSE(m.adapter.shortcut_basename);
  EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty() && m.hints.empty());
  EXPECT_TRUE(m.session.is_empty());
  EXPECT_EQ(m.session, session_default());
  EXPECT_FALSE(m.history || m.digest || m.inject || m.io || m.message_idle_translation_binary || m.service ||
               m.identity || m.update || m.shell);
  EXPECT_EQ(read_ok(kHeader + "[session]\n"), m);
  EXPECT_EQ(read_ok(kHeader + "[session]\nfork = { command = 'x' }\n"), m);
}

TEST(ManifestRead, SectionDefaults) {
  const Manifest m = read_ok(kHeader +
                             "[shell]\nspawn = ''\n"
                             "[service]\ncommand = 'c'\nstart = 'bind'\n"
                             "[digest]\nextractor = 'x'\n"
                             "[update]\navenue = 'delegated'\n"
                             "[io.now_signal]\n"
                             "[env.B]\ndirection = 'read'\n[env.a]\ndirection = 'inject'\nvalue = ''\n[env.A]\ndirection = 'read'\n"
                             "[hooks.SessionStart]\nfires = 'f'\n"
                             "[[hints]]\ntext = 'only'\n"
                             "[shell.capabilities.z]\n[shell.capabilities.b]\nargs = ['x']\n");
  ASSERT_TRUE(m.shell);
  const Shell& s = *m.shell;
  EXPECT_EQ(s.spawn, "");
  EXPECT_FALSE(s.ephemeral || s.persistent || s.can_shutdown);
  EXPECT_FALSE(s.broadcast || s.command_receipt || s.pre_close || s.close_timeout_ms || s.wake_command ||
               s.max_instances_per_owner);
  EXPECT_EQ(s.require_approval, ShellApproval::None);
  EXPECT_EQ(s.over_cap, OverCap::Reject);
  EXPECT_EQ(s.sensory, Sensory{});
  EXPECT_EQ(s.tunnel, Tunnel{});
  EXPECT_EQ(s.capabilities.begin()->first, "b");
  EXPECT_EQ(m.service->stop_grace_ms, 30000u);
  EXPECT_EQ(m.digest->strategy, DigestStrategy::LocateNormalize);
  EXPECT_FALSE(m.digest->window_turns || m.digest->sprint_collapse);
  EXPECT_EQ(m.update->transport, Transport::Auto);
  EXPECT_FALSE(m.update->self_verifies || m.update->post);
  ASSERT_TRUE(m.io && m.io->now_signal);
  EXPECT_FALSE(m.io->compliance);
  EXPECT_EQ(*m.io->now_signal, NowSignalSpec{});
  std::string order;
  for (const auto& [k, e] : m.env) order += k;
  EXPECT_EQ(order, "ABa");
  EXPECT_EQ(m.env.at("a").value, std::optional<std::string>(""));
  EXPECT_EQ(m.hooks.at("SessionStart"), (Hook{"f", {}, false}));
  EXPECT_EQ(m.hints.front(), (Hint{{}, "only", false}));
}

TEST(ManifestRead, PositionalForms) {
  const Manifest m = read_ok("service = ['c', 'bind']\n"
                             "identity = ['post_spawn']\n"
                             "io = [true]\n"
                             "inject = [['pty', 'pty']]\n"
                             "digest = ['fetcher', 'cmd']\n"
                             "history = ['native']\n"
                             "hooks = { H = ['f'] }\n"
                             "env = { V = ['read'] }\n" +
                             kHeader + "[session]\nself = ['h']\n");
  EXPECT_EQ(*m.service, (Service{"c", ServiceStart::Bind, 30000}));
  EXPECT_EQ(m.identity->session_id_source, SessionIdSource::PostSpawn);
  EXPECT_TRUE(m.io->compliance && !m.io->shortform && !m.io->now_signal);
  EXPECT_EQ(m.inject->activity, (std::vector<InjectMethod>{InjectMethod::Pty, InjectMethod::Pty}));
  EXPECT_EQ(m.digest->strategy, DigestStrategy::Fetcher);
  EXPECT_EQ(m.digest->extractor, "cmd");
  EXPECT_EQ(m.history->strategy, HistoryStrategy::Native);
  EXPECT_EQ(m.hooks.at("H").fires, "f");
  EXPECT_EQ(m.env.at("V").direction, EnvDirection::Read);
  EXPECT_EQ(m.session.self->command, "h");
}

TEST(ManifestRead, ParseErrorsCarryTheirPlace) {
  auto r = parse_manifest(kHeader + "[shell]\nspawn = 's'\nbroadcast = 'same_node'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::Kind::Parse);
  EXPECT_EQ(r.error().text(),
            "manifest parse error: TOML parse error at line 7, column 13\n"
            "  |\n"
            "7 | broadcast = 'same_node'\n"
            "  |             ^\n"
            "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`");
  auto dup = parse_manifest(kHeader + "[adapter]\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ManifestError::Kind::Parse);
  EXPECT_TRUE(dup.error().text().starts_with("manifest parse error: TOML parse error at line 5")) << dup.error().text();
}

}  // namespace
}  // namespace kiv::manifest::testing

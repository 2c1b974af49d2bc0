// The validation rules, each message in its order, and the first failure only.
#include <gtest/gtest.h>

#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest_support.hpp"

namespace kiv::manifest::testing {
namespace {

std::string adapter(const std::string& name, const std::string& version, const std::string& extra = "") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nmin_kiv_core_version = \"0.1\"\n" + extra;
}
const std::string kShell = adapter("s", "1", "kind = \"shell\"\n") + "[shell]\nspawn = \"x\"\n";

// The validation message of `text`, "" when it parses and validates.
std::string validation(const std::string& text) {
  auto r = parse_manifest(text);
  if (r) return "";
  EXPECT_EQ(r.error().kind, ManifestError::Kind::Invalid) << r.error().text();
  EXPECT_EQ(r.error().text(), "manifest invalid: " + r.error().detail);
  return r.error().detail;
}

struct Rule {
  std::string text;
  std::string message;
};

// One manifest per rule, in rule order; each also breaks every later rule, so
// that only the first failure can be reported.
const std::string kLater =
    "[service]\ncommand = \" \"\nstart = \"boot\"\nstop_grace_ms = 0\n"
    "[history]\nstrategy = \"fetcher\"\n"
    "[digest]\nextractor = \"\"\nwindow_turns = 0\n"
    "[message-idle-translation-binary]\ncommand = \" \"\npath = \"\"\n"
    "[env.V]\ndirection = \"inject\"\n"
    "[update]\navenue = \"file_pull\"\n[update.post]\ncommand = \"\"\n";

TEST(ManifestValidate, EachRuleInOrderFirstFailureOnly) {
  const Rule rules[] = {
      {adapter(" ", "", "web_short_path = \"docs\"\n") + kLater, "adapter.name must not be empty"},
      {adapter("a", " ", "web_short_path = \"docs\"\n") + kLater, "adapter 'a': version must not be empty"},
      {adapter("a", "1", "web_short_path = \"docs\"\nkind = \"shell\"\n") + kLater,
       "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "kind = \"shell\"\n") + kLater, "shell adapter 'a' is missing its [shell] section"},
      {adapter("a", "1") + "[shell]\nspawn = \"x\"\n" + kLater,
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {adapter("a", "1") + kLater,
       "adapter 'a': [service].command must not be empty — a declared service means kiv-core owns and supervises a "
       "process"},
      {adapter("a", "1") + "[service]\ncommand = \"c\"\nstart = \"boot\"\nstop_grace_ms = 0\n",
       "adapter 'a': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a grace deadline, and a "
       "zero grace leaves no window to exit in"},
      {kShell + "[shell.tunnel]\nprotocol = \"usbip-urb\"\n[shell.capabilities.a]\nclass_key = \"k\"\n[history]\nstrategy = \"fetcher\"\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled tunnel's opaque "
       "wire"},
      {kShell + "[shell.capabilities.b]\nclass_key = \"k\"\n[shell.capabilities.a]\nclass_key = \"k\"\n[history]\nstrategy = \"fetcher\"\n",
       "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) — a class key only "
       "scopes a grant"},
      {adapter("a", "1") + "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"t\"\n[digest]\nextractor = \"\"\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {adapter("a", "1") + "[history]\nstrategy = \"fetcher\"\n[digest]\nextractor = \"\"\n",
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {adapter("a", "1") + "[digest]\nextractor = \" \"\nwindow_turns = 0\n", "[digest] requires a non-empty `extractor` command"},
      {adapter("a", "1") + "[digest]\nextractor = \"x\"\nwindow_turns = 0\n",
       "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] `locate_template` to read "
       "from (use strategy = \"fetcher\" if the extractor locates itself; a log-less adapter pushes via `api "
       "digest-entry` and declares no [digest])"},
      {adapter("a", "1") + "[digest]\nextractor = \"x\"\nstrategy = \"fetcher\"\nwindow_turns = 0\n"
                           "[message-idle-translation-binary]\ncommand = \"c\"\npath = \"p\"\n",
       "[digest] `window_turns` must be greater than 0"},
      {adapter("a", "1") + "[message-idle-translation-binary]\ncommand = \" \"\npath = \"p\"\n",
       "[message-idle-translation-binary] declare exactly one of `command` or `path` (both set; `path` is deprecated "
       "— prefer `command`)"},
      {adapter("a", "1") + "[message-idle-translation-binary]\ncommand = \"\\t\"\n[env.V]\ndirection = \"inject\"\n",
       "[message-idle-translation-binary] `command` must be non-empty"},
      {adapter("a", "1") + "[message-idle-translation-binary]\npath = \"  \"\n[env.V]\ndirection = \"inject\"\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation binary)"},
      {adapter("a", "1") + "[env.b]\ndirection = \"inject\"\n[env.B]\ndirection = \"inject\"\n[env.A]\ndirection = \"read\"\n"
                           "[update]\navenue = \"delegated\"\n",
       "[env.B] direction = \"inject\" requires a `value`"},
      {adapter("a", "1") + "[update]\navenue = \"delegated\"\n[update.post]\ncommand = \"\"\n",
       "[update] avenue = \"delegated\" requires `command`"},
      {adapter("a", "1") + "[update]\navenue = \"file_pull\"\n[update.post]\ncommand = \"\"\n",
       "[update] avenue = \"file_pull\" requires `repo`"},
      {adapter("a", "1") + "[update]\navenue = \"file_pull\"\nrepo = \"r\"\npath_regex = \"x\"\n[update.post]\ncommand = \"\"\n",
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {adapter("a", "1") + "[update]\navenue = \"gh_release\"\n[update.post]\ncommand = \"\"\n",
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
      {adapter("a", "1") + "[update]\navenue = \"gh_release\"\nrepo = \"r\"\n[update.post]\ncommand = \" \"\n",
       "[update.post] `command` must be non-empty (omit the table for no post-step)"},
  };
  ASSERT_EQ(std::size(rules), 23u);
  for (const auto& rule : rules) EXPECT_EQ(validation(rule.text), rule.message) << rule.text;
}

TEST(ManifestValidate, EdgeCases) {
  const Rule cases[] = {
      {adapter("x", ""), "adapter 'x': version must not be empty"},
      {adapter("a", "1", "web_short_path = \"Docs\"\n"), ""},
      {adapter("a", "1", "web_short_path = \"my site.v2\"\n"), ""},
      {adapter("a", "1", "web_short_path = \".\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "web_short_path = \"..\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "web_short_path = \"a/b\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "web_short_path = \"a:b\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "web_short_path = \"a\\\\b\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "web_short_path = \"a\\tb\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {adapter("a", "1", "web_short_path = \"install\"\n"), "adapter.web_short_path must be a safe, non-reserved served name"},
      {kShell + "[service]\ncommand = \"c\"\nstart = \"bind\"\nstop_grace_ms = 1\n", ""},
      {adapter("a", "1") + "[service]\ncommand = \"c\"\nstart = \"bind\"\n", ""},
      {kShell + "[shell.tunnel]\nprotocol = \"usbip-urb\"\nenable = true\n", ""},
      {kShell + "[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = \"remembered\"\n", ""},
      {adapter("a", "1") + "[history]\nstrategy = \"native\"\n", ""},
      {adapter("a", "1") + "[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\nlocate_template = \"t\"\n[digest]\nextractor = \"x\"\n", ""},
      {adapter("a", "1") + "[history]\nstrategy = \"fetcher\"\nfetcher = \"f\"\n[digest]\nextractor = \"x\"\n",
       "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] `locate_template` to read "
       "from (use strategy = \"fetcher\" if the extractor locates itself; a log-less adapter pushes via `api "
       "digest-entry` and declares no [digest])"},
      {adapter("a", "1") + "[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = 1\narg_truncation = 0\n", ""},
      {adapter("a", "1") + "[message-idle-translation-binary]\n", ""},
      {adapter("a", "1") + "[env.X]\ndirection = \"read\"\n", ""},
      {adapter("a", "1") + "[env.X]\ndirection = \"inject\"\n", "[env.X] direction = \"inject\" requires a `value`"},
      {adapter("a", "1") + "[update]\navenue = \"delegated\"\ncommand = \"u\"\n", ""},
      {adapter("a", "1") + "[update]\navenue = \"gh_release\"\nrepo = \"r\"\nsigning_key = \"not hex\"\n", ""},
      {adapter("a", "1") + "[update]\navenue = \"delegated\"\n[update.post]\ncommand = \" \"\n",
       "[update] avenue = \"delegated\" requires `command`"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation(c.text), c.message) << c.text;
}

TEST(ManifestValidate, AnOverlaidRecordIsValidatedAgain) {
  Manifest m = read_ok(kShell);
  ASSERT_TRUE(validate_manifest(m));
  m.adapter.kind = AdapterKind::Harness;
  auto r = validate_manifest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manifest invalid: harness adapter 's' must not declare a [shell] section (set kind = \"shell\")");
}

TEST(ManifestValidate, ErrorTexts) {
  EXPECT_EQ(ManifestError::missing_profile("fast").text(), "unknown adapter profile 'fast'");
  EXPECT_EQ(ManifestError::invalid("m").text(), "manifest invalid: m");
  auto r = parse_manifest("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::Kind::Parse);
  EXPECT_TRUE(r.error().text().ends_with("\nmissing field `adapter`")) << r.error().text();
}

}  // namespace
}  // namespace kiv::manifest::testing

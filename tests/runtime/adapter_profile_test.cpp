// Profiles: selectors, overlay merging and read-back, the tighten-only
// consent floors, dotted key paths and the file-pointer test.
#include "runtime/adapter/profile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::profile {
namespace {

using manifest::Manifest;
using toml_source::Table;
using toml_source::Value;

Value toml(const std::string& text) {
  auto t = toml_source::parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return Value(Value::Data(t ? *t : Table{}));
}

Manifest parse(const std::string& text) {
  auto m = manifest::parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << text << "\n" << (m ? "" : m.error().text());
  return m ? *m : Manifest{};
}

// The outcome of applying `overlay` to `base`: empty on success, else the error text.
std::string apply_text(const Manifest& base, const std::string& overlay) {
  auto r = apply_profile(base, toml(overlay));
  return r ? std::string() : r.error().text();
}

const std::string kHarness = R"(
[adapter]
name = "alpha"
version = "1"
min_kiv_core_version = "0.1"
host_binaries = ["alpha", "alpha-cli"]

[session.self]
command = "alpha --go"
cwd = "{cwd}"
env_remove = ["X"]

[profiles.fast]
session = { self = { command = "alpha --fast" } }

[profiles.broken]
session = "nope"

[strings]
greeting = "hi"
)";

// A shell adapter whose [shell] carries the given keys and capabilities.
std::string shell_manifest(const std::string& shell_keys) {
  return "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0.1\"\n"
         "[shell]\nspawn = \"run\"\n" +
         shell_keys;
}

TEST(Selector, SplitsAtTheFirstColon) {
  struct Case {
    std::string_view selector;
    std::string_view adapter;
    std::optional<std::string_view> profile;
  };
  const Case cases[] = {
      {"alpha", "alpha", std::nullopt}, {"alpha:fast", "alpha", "fast"}, {"alpha:a:b", "alpha", "a:b"},
      {"alpha:", "alpha", ""},          {":fast", "", "fast"},          {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const Selector s = split_selector(c.selector);
    EXPECT_EQ(s.adapter, c.adapter) << c.selector;
    EXPECT_EQ(s.profile, c.profile) << c.selector;
  }
}

TEST(Selector, NamesAdapterExactly) {
  EXPECT_TRUE(selector_names_adapter("alpha:fast", "alpha"));
  EXPECT_TRUE(selector_names_adapter("alpha", "alpha"));
  EXPECT_FALSE(selector_names_adapter("alpha", "Alpha"));
  EXPECT_FALSE(selector_names_adapter("alphabet", "alpha"));
  EXPECT_FALSE(selector_names_adapter("al:pha", "al:pha"));
}

TEST(Merge, TablesMergeByKeyAndEverythingElseIsReplaced) {
  const Value base = toml(R"(
keep = 1
list = [1, 2, 3]
scalar = "s"
[t]
a = 1
b = { c = 2, d = 3 }
[gone_to_scalar]
x = 1
)");
  const Value overlay = toml(R"(
list = [9]
scalar = { now = "table" }
gone_to_scalar = 5
added = true
[t.b]
c = 20
)");
  const Value expected = toml(R"(
keep = 1
list = [9]
scalar = { now = "table" }
gone_to_scalar = 5
added = true
[t]
a = 1
b = { c = 20, d = 3 }
)");
  EXPECT_EQ(merge_profile_overlay(base, overlay), expected);
  EXPECT_EQ(merge_profile_overlay(base, Value(Value::Data(int64_t{7}))), Value(Value::Data(int64_t{7})));
}

TEST(ApplyProfile, OverlaysOneRoleKeyAndReplacesLists) {
  const Manifest base = parse(kHarness);
  auto r = apply_profile(base, toml("[session.self]\ncommand = \"alpha --slow\"\n[adapter]\nhost_binaries = [\"b\"]\n"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->session.self->command, "alpha --slow");
  EXPECT_EQ(r->session.self->cwd, "{cwd}");
  EXPECT_EQ(r->session.self->env_remove, std::vector<std::string>{"X"});
  EXPECT_EQ(r->adapter.host_binaries, std::vector<std::string>{"b"});
  EXPECT_EQ(r->adapter.name, "alpha");
  EXPECT_TRUE(r->profiles.empty());
  EXPECT_EQ(base.profiles.size(), 2u);  // the base is not changed
  EXPECT_EQ(base.session.self->command, "alpha --go");
}

TEST(ApplyProfile, AnEmptyOverlayGivesTheBaseWithoutProfiles) {
  const Manifest base = parse(kHarness);
  auto r = apply_profile(base, toml(""));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Manifest expected = base;
  expected.profiles.clear();
  EXPECT_EQ(*r, expected);
}

TEST(ApplyProfile, ShippedProfiles) {
  const Manifest base = parse(kHarness);
  auto fast = apply_shipped_profile(base, "fast");
  ASSERT_TRUE(fast.has_value()) << fast.error().text();
  EXPECT_EQ(fast->session.self->command, "alpha --fast");
  EXPECT_EQ(fast->session.self->cwd, "{cwd}");
  EXPECT_TRUE(fast->profiles.empty());

  auto missing = apply_shipped_profile(base, "slow");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "unknown adapter profile 'slow'");

  auto broken = apply_shipped_profile(base, "broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, manifest::ManifestError::Kind::Parse);
  EXPECT_TRUE(broken.error().text().starts_with("manifest parse error: invalid type: string \"nope\", expected struct Session"))
      << broken.error().text();
}

TEST(ApplyProfile, AnOverlayThatIsNoTableFailsTheReadBack) {
  auto r = apply_profile(parse(kHarness), Value(Value::Data(std::string("x"))));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("manifest parse error: invalid type: string \"x\", expected struct Manifest"))
      << r.error().text();
}

TEST(ApplyProfile, TheResultIsValidated) {
  EXPECT_EQ(apply_text(parse(kHarness), "[adapter]\nversion = \" \"\n"),
            "manifest invalid: adapter 'alpha': version must not be empty");
}

constexpr std::string_view kLoosens = "manifest invalid: profile loosens a consent floor: ";

TEST(ConsentFloors, MayTightenNeverLoosen) {
  struct Case {
    std::string base;     // [shell] keys of the base manifest
    std::string overlay;  // the profile
    std::string refusal;  // after kLoosens; empty: accepted
  };
  const Case cases[] = {
      // [shell].require_approval: none < remembered < always
      {"require_approval = \"always\"", "[shell]\nrequire_approval = \"none\"",
       "require_approval None is laxer than parent Always (tighten-only)"},
      {"require_approval = \"always\"", "[shell]\nrequire_approval = \"remembered\"",
       "require_approval Remembered is laxer than parent Always (tighten-only)"},
      {"require_approval = \"remembered\"", "[shell]\nrequire_approval = \"none\"",
       "require_approval None is laxer than parent Remembered (tighten-only)"},
      {"require_approval = \"remembered\"", "[shell]\nrequire_approval = \"always\"", ""},
      {"", "[shell]\nrequire_approval = \"always\"", ""},
      {"require_approval = \"always\"", "[shell]\nrequire_approval = \"always\"", ""},
      // [shell].over_cap: approve < reject; absent means reject
      {"", "[shell]\nover_cap = \"approve\"", "over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"over_cap = \"reject\"", "[shell]\nover_cap = \"approve\"",
       "over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"over_cap = \"approve\"", "[shell]\nover_cap = \"reject\"", ""},
      // loosening both reports require_approval only
      {"require_approval = \"always\"", "[shell]\nrequire_approval = \"none\"\nover_cap = \"approve\"",
       "require_approval None is laxer than parent Always (tighten-only)"},
      // the act gate of each op is a floor too
      {"[shell.capabilities.wipe]\nrequire_approval = \"always\"",
       "[shell.capabilities.wipe]\nrequire_approval = \"none\"",
       "[shell.capabilities.wipe] require_approval None is laxer than parent Always (tighten-only)"},
      {"[shell.capabilities.wipe]\nrequire_approval = \"always\"",
       "[shell.capabilities.wipe]\nrequire_approval = \"remembered\"",
       "[shell.capabilities.wipe] require_approval Remembered is laxer than parent Always (tighten-only)"},
      {"[shell.capabilities.flash]\nrequire_approval = \"remembered\"",
       "[shell.capabilities.flash]\nrequire_approval = \"none\"",
       "[shell.capabilities.flash] require_approval None is laxer than parent Remembered (tighten-only)"},
      {"[shell.capabilities.a]\nrequire_approval = \"always\"\n[shell.capabilities.b]\nrequire_approval = \"always\"",
       "[shell.capabilities.b]\nrequire_approval = \"none\"\n[shell.capabilities.a]\nrequire_approval = \"none\"",
       "[shell.capabilities.a] require_approval None is laxer than parent Always (tighten-only)"},
      {"[shell.capabilities.wipe]\nrequire_approval = \"remembered\"",
       "[shell.capabilities.wipe]\nrequire_approval = \"always\"", ""},
      {"[shell.capabilities.wipe]\nargs = [\"x\"]", "[shell.capabilities.wipe]\nargs = [\"y\"]", ""},
      {"[shell.capabilities.wipe]\nrequire_approval = \"always\"",
       "[shell.capabilities.peek]\nrequire_approval = \"none\"", ""},
      // the [shell] floors come before the ops
      {"over_cap = \"reject\"\n[shell.capabilities.wipe]\nrequire_approval = \"always\"",
       "[shell]\nover_cap = \"approve\"\n[shell.capabilities.wipe]\nrequire_approval = \"none\"",
       "over_cap Approve is laxer than parent Reject (tighten-only)"},
  };
  for (const Case& c : cases) {
    const Manifest base = parse(shell_manifest(c.base));
    const std::string got = apply_text(base, c.overlay);
    if (c.refusal.empty()) {
      EXPECT_EQ(got, "") << c.base << "\n--\n" << c.overlay;
    } else {
      EXPECT_EQ(got, std::string(kLoosens) + c.refusal) << c.base << "\n--\n" << c.overlay;
    }
  }
}

TEST(ConsentFloors, ABaseWithoutShellAcceptsAnyFloors) {
  auto r = apply_profile(parse(kHarness),
                         toml("[adapter]\nkind = \"shell\"\n[shell]\nspawn = \"s\"\nover_cap = \"approve\"\n"
                              "[shell.capabilities.wipe]\nrequire_approval = \"none\"\n"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->shell->over_cap, manifest::OverCap::Approve);
}

TEST(ConsentFloors, ValidationIsReportedBeforeALoosenedFloor) {
  const Manifest base = parse(shell_manifest("require_approval = \"always\""));
  EXPECT_EQ(apply_text(base, "[shell]\nrequire_approval = \"none\"\n[shell.tunnel]\nprotocol = \"p\"\n"),
            "manifest invalid: [shell.tunnel]: `protocol` label needs `enable = true` — the label only describes "
            "an enabled tunnel's opaque wire");
}

TEST(KeyPath, Set) {
  struct Case {
    std::string before;
    std::string path;
    std::string after;    // the table afterwards (when accepted)
    std::string refusal;  // error text; empty: accepted
  };
  const Case cases[] = {
      {"", "a.b.c", "[a.b]\nc = \"v\"", ""},
      {"[a]\nx = 1", "a.y", "[a]\nx = 1\ny = \"v\"", ""},
      {"[a]\nx = 1", "a", "a = \"v\"", ""},
      {"a = \"s\"", "a.b", "", "manifest invalid: key path 'a.b' traverses a non-table at 'a'"},
      {"[a]\nb = 1", "a.b.c", "", "manifest invalid: key path 'a.b.c' traverses a non-table at 'b'"},
      {"", "a..b", "", "manifest invalid: invalid key path 'a..b': empty segment"},
      {"", ".a", "", "manifest invalid: invalid key path '.a': empty segment"},
      {"", "a.", "", "manifest invalid: invalid key path 'a.': empty segment"},
      {"", "", "", "manifest invalid: invalid key path '': empty segment"},
  };
  for (const Case& c : cases) {
    Table table = *toml(c.before).get<Table>();
    const Table original = table;
    auto r = set_by_key_path(table, c.path, Value(Value::Data(std::string("v"))));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text();
      EXPECT_EQ(Value(Value::Data(table)), toml(c.after)) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text(), c.refusal);
      EXPECT_EQ(table, original) << c.path;
    }
  }
}

TEST(KeyPath, Get) {
  const Table table = *toml("x = \"s\"\n[a.b]\nc = 3\n").get<Table>();
  ASSERT_NE(get_by_key_path(table, "a.b.c"), nullptr);
  EXPECT_EQ(*get_by_key_path(table, "a.b.c"), Value(Value::Data(int64_t{3})));
  ASSERT_NE(get_by_key_path(table, "a.b"), nullptr);
  EXPECT_TRUE(get_by_key_path(table, "a.b")->is<Table>());
  EXPECT_EQ(get_by_key_path(table, "x.y"), nullptr);
  EXPECT_EQ(get_by_key_path(table, "a.z"), nullptr);
  EXPECT_EQ(get_by_key_path(table, "a..b"), nullptr);
  EXPECT_EQ(get_by_key_path(table, ""), nullptr);
}

TEST(StringFilePointer, OnlyALoneFileStringIsAPointer) {
  const Table t = *toml(R"(
inline = { file = "intro.md" }
extra = { file = "intro.md", other = 1 }
number = { file = 3 }
plain = "intro.md"
[regular]
file = "a/b.md"
)").get<Table>();
  EXPECT_EQ(string_file_pointer(t.at("inline")), "intro.md");
  EXPECT_EQ(string_file_pointer(t.at("regular")), "a/b.md");
  EXPECT_EQ(string_file_pointer(t.at("extra")), std::nullopt);
  EXPECT_EQ(string_file_pointer(t.at("number")), std::nullopt);
  EXPECT_EQ(string_file_pointer(t.at("plain")), std::nullopt);
}

}  // namespace
}  // namespace kiv::profile

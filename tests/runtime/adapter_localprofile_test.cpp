// Local profiles (list, write, edit, remove) and adapter strings (file
// pointers, placeholders), on adapters registered in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proto/emit.hpp"
#include "runtime/adapter/localprofile.hpp"
#include "runtime/adapter/strings.hpp"
#include "support/support.hpp"

namespace kiv::registry {
namespace {

using toml_source::Table;
using toml_source::Value;

Value str(std::string s) { return Value(Value::Data(std::move(s))); }

// A harness adapter shipping the profile "fast", with base strings.
const std::string kHarness = R"(
[adapter]
name = "alpha"
version = "1"
min_kiv_core_version = "0.1"

[profiles.fast.strings]
intro = { file = "fast.md" }

[strings]
plain = "hello from {adapter_name}"
intro = { file = "intro.md" }
)";

// A shell adapter whose spawn gate is "remembered".
const std::string kShell = R"(
[adapter]
name = "sh"
kind = "shell"
version = "1"
min_kiv_core_version = "0.1"

[shell]
spawn = "run"
require_approval = "remembered"
)";

class LocalProfiles : public ::testing::Test {
 protected:
  // Writes a source tree (manifest and strings files) under `dir` and
  // registers it. The files that kHarness points at exist unless replaced.
  void add(const std::string& dir, const std::string& manifest,
           const std::vector<std::pair<std::string, std::string>>& strings = {}) {
    const fs::path src = home_.path() / dir;
    fs::create_directories(src / "strings");
    test::write_file(src / "manifest.toml", manifest);
    test::write_file(src / "strings" / "intro.md", "base");
    test::write_file(src / "strings" / "fast.md", "shipped fast");
    for (const auto& [name, text] : strings) test::write_file(src / "strings" / name, text);
    auto r = register_adapter(root_, src, 1, "0.67.1");
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  fs::path profile_file(std::string_view adapter, std::string_view profile) const {
    return local_profile_path(root_, adapter, profile);
  }
  std::string error_of(const Result<void>& r) const { return r ? std::string() : r.error().text(); }

  test::TempDir home_;
  fs::path root_ = home_.path() / "adapters";
};

TEST_F(LocalProfiles, ListsTomlEntriesInByteOrder) {
  add("src", kHarness);
  EXPECT_TRUE(list_local_profiles(root_, "alpha").empty());  // no profiles directory
  const fs::path dir = profiles_dir(root_, "alpha");
  fs::create_directories(dir / "old.toml");
  for (const char* name : {"slow.toml", "fast.toml", "notes.txt", "Zed.toml"}) test::write_file(dir / name, "");
  EXPECT_EQ(list_local_profiles(root_, "alpha"), (std::vector<std::string>{"Zed", "fast", "old", "slow"}));
  EXPECT_TRUE(list_local_profiles(root_, "../alpha").empty());
  EXPECT_TRUE(list_local_profiles(root_, "nope").empty());
}

TEST_F(LocalProfiles, WriteCreatesAndReplacesTheTextAsGiven) {
  add("src", kHarness);
  const std::string first = "# mine\n[strings]\nplain = \"one\"\n";
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine", first)), "");
  EXPECT_EQ(test::read_file(profile_file("alpha", "mine")), first);
  const std::string second = "[strings]\nplain = \"two\"\n";
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine", second)), "");
  EXPECT_EQ(test::read_file(profile_file("alpha", "mine")), second);
  EXPECT_EQ(list_local_profiles(root_, "alpha"), std::vector<std::string>{"mine"});
  auto loaded = load_registered_manifest(root_, "alpha:mine");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->manifest.strings.at("plain"), str("two"));
}

TEST_F(LocalProfiles, RefusedWritesLeaveTheOldFile) {
  add("src", kHarness);
  add("shsrc", kShell);
  const std::string kept = "[strings]\nplain = \"kept\"\n";
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine", kept)), "");
  ASSERT_EQ(error_of(write_local_profile(root_, "sh", "mine", kept)), "");

  struct Case {
    std::string adapter, profile, text, refusal;
  };
  const Case cases[] = {
      {"alpha", "fast", "", "local profile 'fast' would shadow a shipped profile of the same name"},
      {"alpha", "mine", "[strings\n", "manifest invalid: manifest parse error: TOML parse error at line 1"},
      {"alpha", "mine", "[adapter]\nversion = \"\"\n",
       "manifest invalid: manifest invalid: adapter 'alpha': version must not be empty"},
      {"sh", "mine", "[shell]\nrequire_approval = \"none\"\n",
       "manifest invalid: manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
       "parent Remembered (tighten-only)"},
      {"nope", "mine", "", "adapter not registered: nope"},
      {"../alpha", "mine", "", "adapter not registered: ../alpha"},
      {"alpha", "", "", "invalid profile name '' (no ':', path separators, or whitespace)"},
      {"alpha", "..", "", "invalid profile name '..' (no ':', path separators, or whitespace)"},
      {"alpha", "a:b", "", "invalid profile name 'a:b' (no ':', path separators, or whitespace)"},
      {"alpha", "../x", "", "invalid profile name '../x' (no ':', path separators, or whitespace)"},
      {"alpha", "a b", "", "invalid profile name 'a b' (no ':', path separators, or whitespace)"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(write_local_profile(root_, c.adapter, c.profile, c.text));
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.adapter << ":" << c.profile << "\n" << got;
  }
  EXPECT_EQ(test::read_file(profile_file("alpha", "mine")), kept);
  EXPECT_EQ(test::read_file(profile_file("sh", "mine")), kept);
  EXPECT_FALSE(fs::exists(profile_file("alpha", "fast")));
  EXPECT_EQ(list_local_profiles(root_, "alpha"), std::vector<std::string>{"mine"});
}

TEST_F(LocalProfiles, ATighterFloorIsStored) {
  add("shsrc", kShell);
  ASSERT_EQ(error_of(write_local_profile(root_, "sh", "strict", "[shell]\nrequire_approval = \"always\"\n")), "");
  auto loaded = load_registered_manifest(root_, "sh:strict");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->manifest.shell->require_approval, manifest::ShellApproval::Always);
}

TEST_F(LocalProfiles, ADeregisteredAdapterKeepsItsProfilesEditable) {
  add("src", kHarness);
  ASSERT_TRUE(deregister_adapter(root_, "alpha").has_value());
  EXPECT_EQ(error_of(write_local_profile(root_, "alpha", "mine", "")), "");
  EXPECT_EQ(error_of(remove_local_profile(root_, "alpha", "mine")), "");
}

TEST_F(LocalProfiles, Remove) {
  add("src", kHarness);
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine", "")), "");
  EXPECT_EQ(error_of(remove_local_profile(root_, "alpha", "fast")),
            "profile 'fast' is shipped (adapter-owned); only local profiles are editable");
  EXPECT_EQ(error_of(remove_local_profile(root_, "alpha", "other")), "local profile not found: other");
  EXPECT_EQ(error_of(remove_local_profile(root_, "alpha", "a/b")),
            "invalid profile name 'a/b' (no ':', path separators, or whitespace)");
  EXPECT_EQ(error_of(remove_local_profile(root_, "alpha", "mine")), "");
  EXPECT_FALSE(fs::exists(profile_file("alpha", "mine")));
  EXPECT_EQ(error_of(remove_local_profile(root_, "alpha", "mine")), "local profile not found: mine");
}

TEST_F(LocalProfiles, SetStringCreatesTablesAndRewritesTheDocument) {
  add("src", kHarness);
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine",
                                         "# note\n[adapter]\nversion = \"2\"\n[strings.x]\n\"odd.key\" = 1979-05-27\n")),
            "");
  ASSERT_EQ(error_of(set_local_string(root_, "alpha", "mine", "greeting.short", "hey")), "");
  ASSERT_EQ(error_of(set_local_string(root_, "alpha", "mine", "plain", "replaced")), "");
  auto text = test::read_file(profile_file("alpha", "mine"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("# note"), std::string::npos);
  auto doc = toml_source::parse(*text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Value(Value::Data(*doc)),
            Value(Value::Data(*toml_source::parse("[adapter]\nversion = \"2\"\n[strings]\nplain = \"replaced\"\n"
                                                  "[strings.greeting]\nshort = \"hey\"\n[strings.x]\n\"odd.key\" = 1979-05-27\n"))));
}

TEST_F(LocalProfiles, SetStringRefusals) {
  add("src", kHarness);
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine", "[strings]\nplain = \"p\"\n")), "");
  fs::create_directories(profiles_dir(root_, "alpha"));
  test::write_file(profile_file("alpha", "flat"), "strings = \"plain\"\n");
  test::write_file(profile_file("alpha", "bad"), "[strings\n");
  struct Case {
    std::string profile, key, refusal;
  };
  const Case cases[] = {
      {"other", "a", "local profile not found: other"},
      {"fast", "a", "profile 'fast' is shipped (adapter-owned); only local profiles are editable"},
      {"flat", "a", "corrupt adapter record: profiles/flat: [strings] not a table"},
      {"bad", "a", "corrupt adapter record: profiles/bad"},
      {"mine", "a..b", "manifest invalid: manifest invalid: invalid key path 'a..b': empty segment"},
      {"mine", "plain.x", "manifest invalid: manifest invalid: key path 'plain.x' traverses a non-table at 'plain'"},
      {"a b", "a", "invalid profile name 'a b' (no ':', path separators, or whitespace)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(set_local_string(root_, "alpha", c.profile, c.key, "v")), c.refusal) << c.profile;
  }
  EXPECT_EQ(test::read_file(profile_file("alpha", "mine")), "[strings]\nplain = \"p\"\n");
}

// ---- Strings ----

class Strings : public LocalProfiles {
 protected:
  std::optional<Value> get(std::string_view selector, std::string_view key) {
    auto r = get_string(root_, selector, key);
    EXPECT_TRUE(r.has_value()) << selector << " " << key << ": " << r.error().text();
    return r ? *r : std::nullopt;
  }
};

TEST_F(Strings, AbsentKeysAreNoneWithoutANotice) {
  add("src", kHarness);
  emit::Capture notices;
  EXPECT_EQ(get("alpha", "missing"), std::nullopt);
  EXPECT_EQ(get("alpha", "plain.deeper"), std::nullopt);
  EXPECT_EQ(notices.text(), "");
}

TEST_F(Strings, AnAdapterThatDoesNotLoadIsAnError) {
  auto r = get_string(root_, "nope", "plain");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "adapter not registered: nope");
  add("src", kHarness);
  r = get_string(root_, "alpha:slow", "plain");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "local profile not found: slow");
}

TEST_F(Strings, CopyModePointersReadTheStoreCopy) {
  add("src", kHarness, {{"intro.md", "copied intro of {adapter_name}"}});
  test::write_file(home_.path() / "src" / "strings" / "intro.md", "changed at the source");
  EXPECT_EQ(get("alpha", "intro"), str("copied intro of alpha"));
}

TEST_F(Strings, PointerModePointersReadTheSourceTree) {
  add("src", kHarness + "[update]\navenue = \"delegated\"\ncommand = \"up\"\n", {{"intro.md", "first"}});
  EXPECT_FALSE(fs::exists(root_ / "alpha" / "strings"));
  test::write_file(home_.path() / "src" / "strings" / "intro.md", "live");
  EXPECT_EQ(get("alpha", "intro"), str("live"));
}

TEST_F(Strings, ALocalProfilePointerReadsFromTheProfilesDirectory) {
  add("src", kHarness, {{"intro.md", "base"}, {"mine.md", "in strings"}});
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine", "[strings]\nintro = { file = \"mine.md\" }\n")), "");
  test::write_file(profiles_dir(root_, "alpha") / "mine.md", "in profiles for {adapter_name}");
  EXPECT_EQ(get("alpha:mine", "intro"), str("in profiles for alpha"));
  EXPECT_TRUE(local_profile_points_file(root_, "alpha", "mine", "intro"));
  EXPECT_FALSE(local_profile_points_file(root_, "alpha", "mine", "plain"));
  EXPECT_FALSE(local_profile_points_file(root_, "alpha", "none", "intro"));
  EXPECT_EQ(get("alpha", "intro"), str("base"));
}

TEST_F(Strings, AShippedProfileShadowingALocalFileKeepsTheStringsDirectory) {
  add("src", kHarness);
  fs::create_directories(profiles_dir(root_, "alpha"));
  test::write_file(profile_file("alpha", "fast"), "[strings]\nintro = { file = \"fast.md\" }\n");
  test::write_file(profiles_dir(root_, "alpha") / "fast.md", "stale local fast");
  EXPECT_EQ(get("alpha:fast", "intro"), str("shipped fast"));
}

TEST_F(Strings, UnreadablePointersGiveNoneWithANotice) {
  add("src", kHarness);
  ASSERT_EQ(error_of(write_local_profile(root_, "alpha", "mine",
                                         "[strings]\nup = { file = \"../x\" }\ngone = { file = \"gone.md\" }\n"
                                         "dir = { file = \"sub\" }\nbin = { file = \"bin.dat\" }\n")),
            "");
  const fs::path dir = profiles_dir(root_, "alpha");
  fs::create_directories(dir / "sub");
  test::write_file(dir / "bin.dat", std::string("\xff\xfe", 2));
  struct Case {
    std::string key, notice;
  };
  const Case cases[] = {
      {"up", "STRINGS_FILE_SKIP: pointer '../x' must be a relative path inside the strings/ dir (no absolute "
             "paths, no `..` traversal)"},
      {"gone", "STRINGS_FILE_SKIP: cannot read string file " + (dir / "gone.md").string() +
                   " (No such file or directory (os error 2))"},
      {"dir", "STRINGS_FILE_SKIP: cannot read string file " + (dir / "sub").string() + " (Is a directory (os error 21))"},
      {"bin", "STRINGS_FILE_SKIP: cannot read string file " + (dir / "bin.dat").string() +
                  " (stream did not contain valid UTF-8)"},
  };
  for (const Case& c : cases) {
    emit::Capture notices;
    EXPECT_EQ(get("alpha:mine", c.key), std::nullopt) << c.key;
    EXPECT_EQ(notices.lines(), std::vector<std::string>{c.notice});
  }
}

TEST_F(Strings, PlaceholdersAreFilledInEveryString) {
  add("src", kHarness +
                 "[strings.t]\nline = \"{adapter_name}|{adapter_dir}|{node}|{other}|{open\"\ncount = 3\n"
                 "list = [\"{adapter_name}\", 1, { inner = \"{adapter_name}\" }]\n");
  const std::string src = (home_.path() / "src").string();
  EXPECT_EQ(get("alpha", "t.line"), str("alpha|" + src + "|{node}|{other}|{open"));
  EXPECT_EQ(get("alpha", "plain"), str("hello from alpha"));
  const std::string expected_table = "line = \"alpha|" + src +
                                     "|{node}|{other}|{open\"\ncount = 3\nlist = [\"alpha\", 1, { inner = \"alpha\" }]\n";
  EXPECT_EQ(get("alpha", "t"), Value(Value::Data(*toml_source::parse(expected_table))));
}

TEST_F(Strings, SubstitutionFillsTheNodeWhenGiven) {
  const AdapterRecord record{.name = "n", .source_dir = "/d"};
  EXPECT_EQ(substitute_string_keys(str("{adapter_dir}/{adapter_name}@{node}"), record, "box"), str("/d/n@box"));
  EXPECT_EQ(substitute_string_keys(Value(Value::Data(int64_t{4})), record, "box"), Value(Value::Data(int64_t{4})));
}

}  // namespace
}  // namespace kiv::registry

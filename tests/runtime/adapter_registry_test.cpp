// The adapter registry: the record file, registration by copy and by
// pointer, deregistration, listing, loading by selector and selection.
#include <gtest/gtest.h>

#include "runtime/adapter/registry.hpp"
#include "runtime/adapter_fixture.hpp"

namespace kiv::registry::testing {
namespace {

using manifest::AdapterKind;

bool is_empty_dir(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(p, ec) || fs::is_empty(p, ec);
}

// ---- Record file ----

TEST(AdapterRecordFile, WritesSixKeysInOrderAndReadsThemBack) {
  const AdapterRecord rec{.name = "x", .kind = AdapterKind::Shell, .mode = RecordMode::Pointer,
                          .source_dir = "/opt/x \"quoted\"", .registered_at_ms = 1700000000123, .active = true};
  const std::string text = record_text(rec);
  std::vector<std::string> keys;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    keys.push_back(line.substr(0, line.find(" = ")));
    start = nl + 1;
  }
  const std::vector<std::string> order{"name", "kind", "mode", "source_dir", "registered_at_ms", "active"};
  EXPECT_EQ(keys, order) << text;
  auto back = parse_record(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, rec);
}

TEST(AdapterRecordFile, ReadingRules) {
  const std::string name = "name = \"x\"\n", kind = "kind = \"harness\"\n", mode = "mode = \"copy\"\n",
                    dir = "source_dir = \"/s\"\n", at = "registered_at_ms = 5\n", active = "active = true\n";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {active + name + kind + mode + dir + at, true},
      {name + "note = \"extra\"\n" + kind + mode + dir + at + active, true},
      {name + kind + "mode = { pointer = {} }\n" + dir + at + active, true},
      {name + kind + mode + dir + "registered_at_ms = 0\n" + active, true},
      {name + kind + mode + dir + at, false},
      {name + kind + "mode = \"Copy\"\n" + dir + at + active, false},
      {name + "kind = \"Harness\"\n" + mode + dir + at + active, false},
      {name + kind + mode + dir + "registered_at_ms = -1\n" + active, false},
      {name + kind + mode + dir + at + "active = \"true\"\n", false},
      {name + name + kind + mode + dir + at + active, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text).has_value(), c.reads) << c.text;
}

TEST(AdapterRecordFile, ArrayFormNeedsSixValues) {
  auto doc = toml_source::parse("r = [\"x\", \"harness\", \"copy\", \"/s\", 5]\n");
  ASSERT_TRUE(doc.has_value());
  auto r = toml_source::read_value<AdapterRecord>(doc->at("r"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid length 5, expected struct AdapterRecord with 6 elements");
}

// ---- Names, pointers, versions ----

TEST(AdapterRegistryRules, ProfileNames) {
  for (std::string_view bad : {"", ".", "..", "a b", "a:b", "a/b", "a\\b", "a\tb", "a\xC2\xA0" "b"}) {
    auto r = check_profile_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(),
              "invalid profile name '" + std::string(bad) + "' (no ':', path separators, or whitespace)");
  }
  for (std::string_view good : {"fast", "a.b", "...", "Ünï"}) {
    EXPECT_TRUE(check_profile_name(good).has_value()) << good;
  }
}

TEST(AdapterRegistryRules, VersionGate) {
  for (std::string_view ok : {"0.67", "0.67.1.0", "0.9.10", "0.67.1-rc", "0.67.1"}) {
    EXPECT_TRUE(version_at_least("0.67.1", ok)) << ok;
  }
  for (std::string_view newer : {"0.67.2", "1", "0.68"}) EXPECT_FALSE(version_at_least("0.67.1", newer)) << newer;
}

TEST(AdapterRegistryRules, StringPointerPaths) {
  const std::string refusal =
      "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)";
  for (std::string_view bad : {"../x.md", "C:\\x.md", "C:x.md", "\\x.md", "/etc/passwd", "", "a/../../x", "a\\..\\x"}) {
    auto r = resolve_string_pointer("/base", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "pointer '" + std::string(bad) + refusal);
  }
  EXPECT_EQ(resolve_string_pointer("/base", "a/b.md"), fs::path("/base/a/b.md"));
  EXPECT_EQ(resolve_string_pointer("/base", "a\\b.md"), fs::path("/base/a/b.md"));
}

// ---- Registration ----

using AdapterRegistry = AdapterHome;

TEST_F(AdapterRegistry, CopyModeCopiesManifestAndStrings) {
  const fs::path src = fixture("x");
  const RegisteredAdapter reg = add(src, 42);
  EXPECT_EQ(reg.record, (AdapterRecord{.name = "x", .kind = AdapterKind::Harness, .mode = RecordMode::Copy,
                                       .source_dir = src.string(), .registered_at_ms = 42, .active = true}));
  EXPECT_FALSE(reg.manifest.profiles.empty());
  EXPECT_EQ(test::read_file(root_ / "x/manifest.toml"), test::read_file(src / "manifest.toml"));
  EXPECT_EQ(test::read_file(root_ / "x/strings/intro.md"), "Welcome to x.\n");
  EXPECT_EQ(test::read_file(root_ / "x/strings/nested/deep.md"), "deep\n");
  EXPECT_TRUE(fs::is_directory(root_ / "x/web"));
  EXPECT_FALSE(fs::exists(root_ / "x/profiles"));
  auto rec = read_record(root_, "x");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, reg.record);
  // The store keeps working without the source.
  fs::remove_all(src);
  auto loaded = load_registered_manifest(root_, "x");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->manifest, reg.manifest);
}

TEST_F(AdapterRegistry, ModeFollowsUpdateAvenue) {
  struct Case {
    std::string update;
    RecordMode mode;
  } cases[] = {
      {"", RecordMode::Copy},
      {"[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"k\"\n", RecordMode::Copy},
      {"[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n", RecordMode::Pointer},
      {"[update]\navenue = \"delegated\"\ncommand = \"upd\"\n", RecordMode::Pointer},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "a" + std::to_string(i++);
    const fs::path src = source(name, harness(name) + c.update);
    fs::create_directories(src / "strings");
    EXPECT_EQ(add(src).record.mode, c.mode) << c.update;
    const bool copy = c.mode == RecordMode::Copy;
    EXPECT_EQ(fs::exists(root_ / name / "manifest.toml"), copy);
    EXPECT_EQ(fs::exists(root_ / name / "strings"), copy);
    EXPECT_TRUE(fs::exists(root_ / name / "record.toml"));
    EXPECT_TRUE(fs::is_directory(root_ / name / "web"));
  }
}

TEST_F(AdapterRegistry, SourceGivenAsManifestFileRecordsItsDirectory) {
  const fs::path src = fixture("y");
  EXPECT_EQ(add(src / "manifest.toml").record.source_dir, src.string());
}

TEST_F(AdapterRegistry, InvalidManifestRegistersNothing) {
  const fs::path broken = fixture("broken");
  auto r = register_adapter(root_, broken, 1, kRunning);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "manifest invalid: manifest invalid: harness adapter 'broken' must not declare a [shell] section (set kind "
            "= \"shell\")");

  r = register_adapter(root_, source("syntax", "[adapter\nname = \"s\"\n"), 1, kRunning);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("manifest invalid: manifest parse error: TOML parse error at line 1"))
      << r.error().text();

  r = register_adapter(root_, tmp_.path() / "nowhere", 1, kRunning);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("io: ")) << r.error().text();
  EXPECT_TRUE(is_empty_dir(root_));
}

TEST_F(AdapterRegistry, CoreTooOldWritesNothing) {
  const std::string text = "[adapter]\nname = \"x\"\nversion = \"1\"\nmin_kiv_core_version = \"0.68\"\n";
  auto r = register_adapter(root_, source("x", text), 1, kRunning);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "adapter 'x' requires kiv-core 0.68 or newer, but this machine runs kiv-core 0.67.1. Update kiv-core first "
            "(`kiv update`), then retry.");
  EXPECT_TRUE(is_empty_dir(root_));
}

TEST_F(AdapterRegistry, UnsafeAdapterNamesAreRefused) {
  for (std::string name : {".", "a b", "..", "a\\b"}) {
    auto r = register_adapter(root_, source("n", harness(name)), 1, kRunning);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "io: adapter name must be a single safe path segment") << name;
  }
  EXPECT_TRUE(is_empty_dir(root_));
}

TEST_F(AdapterRegistry, UnknownKeysAndDeprecationAreNoticedNotFatal) {
  emit::Capture capture;
  add(source("n", harness("n") + "bogus = 1\n[message-idle-translation-binary]\npath = \"tr\"\n"));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "manifest: unknown key [adapter].bogus (ignored)",
                "MANIFEST_DEPRECATION:n: [message-idle-translation-binary].path is deprecated — use `command` "
                "(program + args, with {adapter_dir} substitution)"}));
}

TEST_F(AdapterRegistry, UnknownKeyNoticeComesBeforeTheVersionGate) {
  emit::Capture capture;
  EXPECT_FALSE(register_adapter(root_, source("n", harness("n") + "[bogus]\n"), 1, "0.0.1").has_value());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"manifest: unknown key [bogus] (ignored)"});
}

TEST_F(AdapterRegistry, StringPointersAreCheckedAgainstTheSourceStrings) {
  const std::string refusal =
      "invalid [strings] file pointer: pointer '../x.md' must be a relative path inside the strings/ dir (no absolute "
      "paths, no `..` traversal)";
  struct Case {
    std::string strings;
    std::string error;  // empty: registers
  } cases[] = {
      {"[strings]\nb = { file = \"../x.md\" }\nc = { file = \"C:x.md\" }\n", refusal},
      {"[strings.a]\ndeep = { file = \"../x.md\" }\n[strings.b]\nx = { file = \"/x.md\" }\n", refusal},
      {"[strings]\na = { file = \"a.md\" }\n",
       "invalid [strings] file pointer: pointer 'a.md' names a file that does not exist at " +
           (tmp_.path() / "src/p/strings/a.md").string()},
      {"[strings]\nt = { file = \"../x.md\", other = 1 }\n", ""},
      {"[strings]\nok = { file = \"here.md\" }\n", ""},
      {"[profiles.p.strings]\nbad = { file = \"../x.md\" }\n", refusal},
  };
  for (const auto& c : cases) {
    const fs::path src = source("p", harness("p") + c.strings);
    fs::create_directories(src / "strings");
    test::write_file(src / "strings/here.md", "here");
    auto r = register_adapter(root_, src, 1, kRunning);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.strings;
  }
}

TEST_F(AdapterRegistry, ShippedProfileRenamingTheWebRootIsResolvedAtRegistration) {
  auto r = register_adapter(
      root_, source("w", harness("w") + "[profiles.p.adapter]\nweb_short_path = \"a/b\"\n"), 1, kRunning);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "manifest invalid: manifest invalid: adapter.web_short_path must be a safe, non-reserved served name");
  // An equally invalid value elsewhere waits until the profile is selected.
  add(source("w", harness("w") + "[profiles.p.adapter]\nweb_short_path = \"site\"\n" +
                      "[profiles.q.digest]\nextractor = \"\"\n"));
}

TEST_F(AdapterRegistry, ReRegistrationOverwritesInPlaceAndKeepsLocalProfiles) {
  const fs::path src = fixture("x");
  add(src, 1);
  write_local_profile("x", "mine", "[strings]\ngreeting = \"mine\"\n");
  test::write_file(root_ / "x/strings/stale.md", "kept");
  ASSERT_TRUE(deregister_adapter(root_, "x").has_value());
  const RegisteredAdapter again = add(src, 2);
  EXPECT_TRUE(again.record.active);
  EXPECT_EQ(again.record.registered_at_ms, 2u);
  EXPECT_TRUE(fs::exists(local_profile_path(root_, "x", "mine")));
  EXPECT_TRUE(fs::exists(root_ / "x/strings/stale.md"));
}

// ---- Deregistration ----

TEST_F(AdapterRegistry, DeregistrationMarksInactiveAndReturnsTheUninstallTemplate) {
  add(fixture("y"));
  auto first = deregister_adapter(root_, "y");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, "y-uninstall --all");
  EXPECT_FALSE(read_record(root_, "y")->active);
  auto second = deregister_adapter(root_, "y");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "y-uninstall --all");

  add(fixture("x"));
  auto none = deregister_adapter(root_, "x");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(fs::exists(root_ / "x/manifest.toml"));

  auto missing = deregister_adapter(root_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "adapter not registered: nope");
  EXPECT_FALSE(fs::exists(root_ / "nope"));
}

TEST_F(AdapterRegistry, DeregisteringAGonePointerTreeStillMarksInactive) {
  const fs::path src = fixture("y");
  add(src);
  fs::remove_all(src);
  auto r = deregister_adapter(root_, "y");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RegistryError::Kind::PointerManifestMissing);
  EXPECT_FALSE(read_record(root_, "y")->active);
}

TEST_F(AdapterRegistry, RecordReadErrors) {
  add(fixture("x"));
  test::write_file(record_path(root_, "x"), "name = \"x\"\n");
  EXPECT_EQ(read_record(root_, "x").error().text(), "corrupt adapter record: x");
  for (std::string_view name : {"ghost", "../x", "", "a/b"}) {
    EXPECT_EQ(read_record(root_, name).error().text(), "adapter not registered: " + std::string(name));
  }
}

TEST_F(AdapterRegistry, LocalProfileReadErrors) {
  add(fixture("x"));
  EXPECT_EQ(read_local_profile(root_, "x", "../x").error().kind, RegistryError::Kind::InvalidProfileName);
  EXPECT_EQ(read_local_profile(root_, "x", "none").error().text(), "local profile not found: none");
  write_local_profile("x", "bad", "= nope");
  EXPECT_EQ(read_local_profile(root_, "x", "bad").error().text(), "corrupt adapter record: profiles/bad");
  write_local_profile("x", "good", "[strings]\na = \"b\"\n");
  EXPECT_TRUE(read_local_profile(root_, "x", "good").has_value());
}

// ---- Listing ----

TEST_F(AdapterRegistry, EmptyOrMissingRootListsNothing) {
  emit::Capture capture;
  EXPECT_TRUE(list_adapter_records(root_).empty());
  EXPECT_TRUE(list_registered_adapters(root_).empty());
  fs::create_directories(root_);
  EXPECT_TRUE(list_adapter_records(root_).empty());
  EXPECT_TRUE(list_registered_adapters(root_).empty());
  EXPECT_EQ(capture.text(), "");
}

TEST_F(AdapterRegistry, ListingSortsByNameAndLeavesOutWhatDoesNotRead) {
  for (std::string name : {"b", "a", "c", "B"}) add(source(name, harness(name)));
  add(fixture("y"));
  fs::create_directories(root_ / "norecord");
  test::write_file(root_ / "plainfile", "x");
  test::write_file(record_path(root_, "c"), "broken");
  ASSERT_TRUE(deregister_adapter(root_, "y").has_value());

  emit::Capture capture;
  std::vector<std::string> records;
  for (const auto& r : list_adapter_records(root_)) records.push_back(r.name);
  EXPECT_EQ(records, (std::vector<std::string>{"B", "a", "b", "y"}));
  std::vector<std::string> registered;
  for (const auto& r : list_registered_adapters(root_)) registered.push_back(r.record.name);
  EXPECT_EQ(registered, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(AdapterRegistry, RemovedPointerTargetIsSkippedWithANotice) {
  const fs::path src = fixture("y");
  add(src);
  add(fixture("x"));
  fs::remove_all(src);
  emit::Capture capture;
  const auto list = list_registered_adapters(root_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].record.name, "x");
  const std::string missing =
      "adapter 'y' is registered as a pointer but its manifest is not present yet at " + src.string() +
      " — the adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the "
      "installer or `kiv adapter add`) so the source tree exists, then retry.";
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ADAPTER_SKIP:y — " + missing});
  auto loaded = load_registered_manifest(root_, "y");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), missing);
}

// ---- Loading and selection ----

TEST_F(AdapterRegistry, LoadsBaseAndShippedProfile) {
  add(fixture("x"));
  write_local_profile("x", "fast", "[session.self]\ncommand = \"from the local file\"\n");

  auto base = load_registered_manifest(root_, "x");
  ASSERT_TRUE(base.has_value()) << base.error().text();
  EXPECT_TRUE(base->manifest.profiles.contains("fast"));
  EXPECT_EQ(base->manifest.session.self->command, "fake-agent --endpoint {id}");

  auto fast = load_registered_manifest(root_, "x:fast");
  ASSERT_TRUE(fast.has_value()) << fast.error().text();
  EXPECT_TRUE(fast->manifest.profiles.empty());
  EXPECT_EQ(fast->manifest.session.self->command, "fake-agent --fast --endpoint {id}");
  EXPECT_EQ(fast->record, base->record);
}

TEST_F(AdapterRegistry, LoadRefusals) {
  add(fixture("x"));
  struct Case {
    std::string selector;
    std::string error;
  } cases[] = {
      {"x:slow", "local profile not found: slow"},
      {"x:", "invalid profile name '' (no ':', path separators, or whitespace)"},
      {"x:a:b", "invalid profile name 'a:b' (no ':', path separators, or whitespace)"},
      {"x:../../y", "invalid profile name '../../y' (no ':', path separators, or whitespace)"},
      {"nope", "adapter not registered: nope"},
      {"X", "adapter not registered: X"},
      {"../x", "adapter not registered: ../x"},
  };
  for (const auto& c : cases) {
    auto r = load_registered_manifest(root_, c.selector);
    ASSERT_FALSE(r.has_value()) << c.selector;
    EXPECT_EQ(r.error().text(), c.error) << c.selector;
  }
}

TEST_F(AdapterRegistry, LocalProfilesApplyAndHoldTheConsentFloors) {
  add(source("s", shell_adapter("s", "", "require_approval = \"remembered\"\n")));
  write_local_profile("s", "strict", "[shell]\nrequire_approval = \"always\"\n");
  write_local_profile("s", "lax", "[shell]\nrequire_approval = \"none\"\n");
  auto strict = load_registered_manifest(root_, "s:strict");
  ASSERT_TRUE(strict.has_value()) << strict.error().text();
  EXPECT_EQ(strict->manifest.shell->require_approval, manifest::ShellApproval::Always);
  auto lax = load_registered_manifest(root_, "s:lax");
  ASSERT_FALSE(lax.has_value());
  EXPECT_EQ(lax.error().text(),
            "manifest invalid: manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
            "parent Remembered (tighten-only)");
}

TEST_F(AdapterRegistry, DeregisteredAdapterCannotBeLoadedOrSelected) {
  add(fixture("x"));
  const auto list = list_registered_adapters(root_);
  ASSERT_TRUE(deregister_adapter(root_, "x").has_value());
  EXPECT_EQ(load_registered_manifest(root_, "x").error().text(), "adapter not registered: x");
  EXPECT_EQ(select_registered_adapter(list_registered_adapters(root_), root_, "x").error().text(),
            "adapter not registered: x");
  // A list made before keeps its adapter until listed again.
  EXPECT_TRUE(select_registered_adapter(list, root_, "x").has_value());
}

TEST_F(AdapterRegistry, SelectionComparesNamesExactly) {
  add(source("Alpha", harness("Alpha") + "[profiles.p.session.self]\ncommand = \"p\"\n"));
  const auto list = list_registered_adapters(root_);
  EXPECT_EQ(select_registered_adapter(list, root_, "alpha").error().text(), "adapter not registered: alpha");
  auto p = select_registered_adapter(list, root_, "Alpha:p");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->session.self->command, "p");
  // Local profiles are read at selection time.
  write_local_profile("Alpha", "late", "[session.self]\ncommand = \"late\"\n");
  EXPECT_EQ(select_registered_adapter(list, root_, "Alpha:late")->session.self->command, "late");
}

TEST_F(AdapterRegistry, SelectorOnAGivenManifest) {
  const manifest::Manifest base = add(fixture("x")).manifest;
  EXPECT_EQ(apply_selector_to_manifest(base, root_, "x").value(), base);
  EXPECT_EQ(apply_selector_to_manifest(base, root_, "other:fast")->session.self->command,
            "fake-agent --fast --endpoint {id}");
  EXPECT_EQ(apply_selector_to_manifest(base, root_, "other:slow").error().text(), "local profile not found: slow");
}

}  // namespace
}  // namespace kiv::registry::testing

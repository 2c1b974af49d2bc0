// The home layout and the perch tree: paths, segments, id kinds, placement,
// confinement of outside ids, listing, markers and the adapter web root.
#include "store/node/perch.hpp"

#include <gtest/gtest.h>

#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(Perch, FixedPathsUnderTheHome) {
  ScopedHome home;
  const fs::path h = home.path();
  const std::pair<fs::path, const char*> cases[] = {
      {perch::home_dir(), ""},
      {perch::root_dir(), ""},
      {perch::identity_dir(), "identity"},
      {perch::node_key_path(), "identity/node.key"},
      {perch::epoch_path(), "identity/epoch"},
      {perch::notifs_db_path(), "identity/notifs.db"},
      {perch::roster_path(), "identity/roster.json"},
      {perch::subnet_path(), "identity/subnet.json"},
      {perch::visibility_path(), "identity/visibility.json"},
      {perch::rotation_pending_path(), "identity/rotation-pending.json"},
      {perch::psyche_ops_dir(), "identity/psyche-ops"},
      {perch::trust_dir(), "identity/trust"},
      {perch::seals_path(), "identity/trust/seals.json"},
      {perch::access_path(), "identity/trust/access.json"},
      {perch::grants_path(), "identity/trust/grants.json"},
      {perch::knocks_path(), "identity/trust/knocks.json"},
      {perch::contacts_path(), "identity/trust/contacts.json"},
      {perch::recent_outbound_path(), "identity/trust/recent-outbound.json"},
      {perch::engine_room_path(), "identity/trust/engine-room.json"},
      {perch::engine_room_gate_path(), "identity/trust/engine-room-gate.json"},
      {perch::seal_ceremony_gate_path(), "identity/trust/seal-ceremony-gate.json"},
      {perch::enrollments_path(), "identity/trust/enrollments.json"},
      {perch::trust_warnings_dir(), "identity/trust/trust-warnings"},
      {perch::perch_root_dir(), "verodi"},
      {perch::adapters_dir(), "adapters"},
      {perch::tracked_dir(), "tracked"},
      {perch::sessions_dir(), "sessions"},
      {perch::engine_room_cwd_path(), "engineroom/cwd"},
      {perch::session_dir("s/1:x\\y"), "sessions/s_1_x_y"},
      {perch::empowerments_path("abc"), "sessions/abc/empowerments.json"},
      {perch::session_dir(".."), "sessions/__"},
      {perch::session_dir(""), "sessions/_"},
      {perch::service_dir("a/b"), "services/a%2Fb"},
      {perch::service_dir_in("/base", "my svc"), "/base/services/my%20svc"},
      {perch::serve_registry_path_in("/base"), "/base/serve/registry"},
  };
  for (const auto& [got, rel] : cases) {
    fs::path want = fs::path(rel).is_absolute() ? fs::path(rel) : (std::string(rel).empty() ? h : h / rel);
    EXPECT_EQ(got, want) << rel;
  }
}

TEST(Perch, Segments) {
  const std::pair<std::string, std::string> encoded[] = {
      {"my svc", "my%20svc"}, {"a.b", "a%2Eb"},   {"con", "%63on"}, {"LPT1", "%4CPT1"}, {"COM0", "COM0"},
      {"\xC3\xA9", "%C3%A9"}, {"", ""},           {"aux", "%61ux"}, {"Com9", "%43om9"}, {"%", "%25"},
      {"COM10", "COM10"},     {"Ab-_9", "Ab-_9"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"},
  };
  for (const auto& [in, out] : encoded) EXPECT_EQ(perch::encode_segment(in), out) << in;
  for (const char* r : {"CON", "con", "Prn", "aux", "NUL", "COM1", "lpt9"})
    EXPECT_TRUE(perch::is_reserved_device_name(r)) << r;
  for (const char* r : {"COM0", "COM10", "CON.txt", "LPT", "", "CONX"})
    EXPECT_FALSE(perch::is_reserved_device_name(r)) << r;
  EXPECT_EQ(perch::sanitize_segment("a/b\\c:d"), "a_b_c_d");
  EXPECT_EQ(perch::sanitize_segment("with spaces"), "with spaces");
}

TEST(Perch, IdKinds) {
  struct Case {
    const char* id;
    perch::IdKind kind;
    std::optional<std::string> base;
  };
  using K = perch::IdKind;
  const Case cases[] = {
      {"x-w12", K::Worker, "x"},           {"x-w", K::Plain, std::nullopt},        {"x-w1a", K::Plain, std::nullopt},
      {"-w3", K::Plain, std::nullopt},     {"x-wab-w2", K::Worker, "x-wab"},       {"x-psyche", K::Psyche, "x"},
      {"-psyche", K::Plain, std::nullopt}, {"x-psyche-w2", K::Worker, "x-psyche"}, {"x-w007", K::Worker, "x"},
      {"plain", K::Plain, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perch::classify_id(c.id), c.kind) << c.id;
    EXPECT_EQ(perch::base_id(c.id, perch::classify_id(c.id)), c.base) << c.id;
    EXPECT_EQ(perch::is_nested_kind(c.kind), c.kind != K::Plain);
  }
}

TEST(Perch, Placement) {
  ScopedHome home;
  const fs::path root = home.path() / "verodi";
  struct Case {
    const char* id;
    std::optional<std::string_view> parent;
    const char* rel;
  };
  const Case cases[] = {
      {"x", std::nullopt, "x"},
      {"x", "y", "x"},  // a plain id ignores the parent
      {"x-psyche", std::nullopt, "x/nested/x-psyche"},
      {"x-psyche-w2", std::nullopt, "x-psyche/nested/x-psyche-w2"},
      {"x-w3", "y", "y/nested/x-w3"},
      {"x-w3", std::nullopt, "x/nested/x-w3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perch::perch_dir(c.id, c.parent), root / c.rel) << c.id;
  }
  EXPECT_EQ(perch::info_json_path("x-psyche"), root / "x/nested/x-psyche/info.json");
  EXPECT_EQ(perch::spool_db_path("x"), root / "x/spool.db");
  EXPECT_EQ(perch::ready_marker_path("x"), root / "x/ready");
  EXPECT_EQ(perch::idle_marker_path("x"), root / "x/.idle");
  EXPECT_EQ(perch::echo_edge_path("x"), root / "x/.echo-edge");
  EXPECT_EQ(perch::more_done_path("x"), root / "x/.more-done");
  EXPECT_EQ(perch::shells_dir_in(root, "x-w1"), root / "x-w1/shells");
  EXPECT_EQ(perch::shell_dir(root, "x", "sh1"), root / "x/shells/sh1");
}

TEST(Perch, OutsideIdsNeverLeaveTheTree) {
  ScopedHome home;
  const fs::path root = home.path() / "verodi";
  for (const char* bad : {"../x", "a/b", "/etc", "..", ".", "", "x-w1/../../y", "a b", "x:y", "x@y"}) {
    auto p = perch::perch_dir(bad);
    ASSERT_FALSE(p) << bad << " gave " << p->string();
    EXPECT_TRUE(p.error().is(EINVAL));
    EXPECT_TRUE(p.error().text().starts_with("invalid endpoint id: ")) << p.error().text();
    EXPECT_FALSE(perch::info_json_path(bad)) << bad;
    EXPECT_FALSE(perch::spool_db_path(bad)) << bad;
    EXPECT_FALSE(perch::shells_dir_in(root, bad)) << bad;
    EXPECT_FALSE(perch::perch_dir("x-w1", std::string_view(bad))) << "parent " << bad;
    EXPECT_EQ(perch::read_boundary_echo(bad), std::nullopt);
    EXPECT_TRUE(perch::nested_with_custody(root, bad).empty());
  }
  EXPECT_EQ(perch::perch_dir("../x").error().text(),
            "invalid endpoint id: endpoint id has a disallowed character '.' at position 0 (allowed: A-Z a-z 0-9 - _ "
            "and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
  for (const char* bad : {"..", ".", "", "a/b", "/abs"}) EXPECT_FALSE(perch::shell_dir(root, "x", bad)) << bad;
}

TEST(Perch, AdapterNames) {
  for (const char* bad : {"", ".", "..", "a b", "a\tb", "a/b", "a:b", "a\\b", "a\x01", "a\xC2\x85", "a\xE3\x80\x80"}) {
    auto r = perch::adapter_web_dir("/h", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "adapter name must be a single safe path segment");
  }
  for (const char* good : {"..a", "a.b", "claude-code", "\xC3\xA9"}) {
    EXPECT_EQ(perch::adapter_web_dir("/h", good), fs::path("/h/adapters") / good / "web") << good;
  }
}

TEST(Perch, AdapterWebRoot) {
  TempDir d;
  const fs::path home = d.path() / "home";
  auto made = perch::adapter_web_root(home / "adapters", "alpha");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, home / "adapters/alpha/web");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(perch::adapter_web_root(home / "adapters", "alpha"), *made);  // again: fine
  EXPECT_EQ(perch::existing_adapter_web_root(home, "alpha"), *made);

  // A level that links elsewhere is refused, and nothing is made beyond it.
  fs::create_directories(d.path() / "elsewhere");
  fs::create_symlink(d.path() / "elsewhere", home / "adapters/beta");
  auto redirected = perch::adapter_web_root(home / "adapters", "beta");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().text(),
            "adapter web root is redirected outside its core-owned path: " + (home / "adapters/beta").string());
  EXPECT_FALSE(fs::exists(d.path() / "elsewhere/web"));

  // "web" as a file: both operations refuse it as a redirect.
  fs::create_directories(home / "adapters/gamma");
  write_file(home / "adapters/gamma/web", "x");
  for (const auto& r :
       {perch::adapter_web_root(home / "adapters", "gamma"), perch::existing_adapter_web_root(home, "gamma")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("adapter web root is redirected")) << r.error().text();
  }

  // Missing: the file system's not-found error, not the redirect.
  auto missing = perch::existing_adapter_web_root(home, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT));

  // A home reached through a link is fine: only the levels below it count.
  fs::create_directory_symlink(home, d.path() / "linked-home");
  EXPECT_EQ(perch::adapter_web_root(d.path() / "linked-home/adapters", "alpha"),
            d.path() / "linked-home/adapters/alpha/web");
  EXPECT_EQ(perch::existing_adapter_web_root(d.path() / "linked-home", "alpha"), fs::canonical(*made));

  auto no_parent = perch::adapter_web_root("/", "alpha");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().text(), "adapters directory needs a parent");
}

TEST(Perch, ListingAndWalking) {
  TempDir d;
  const fs::path root = d.path();
  auto perch_at = [&](const fs::path& rel) {
    fs::create_directories(root / rel);
    write_file(root / rel / "info.json", "{}");
  };
  perch_at("a");
  perch_at("a/nested/a-psyche");
  perch_at("a/nested/a-w1");
  fs::create_directories(root / "b/nested/b-w1");  // b has no record, its worker has
  write_file(root / "b/nested/b-w1/info.json", "{}");
  fs::create_directories(root / "c/info.json");  // a directory named info.json is no record
  fs::create_directories(root / "elsewhere");
  write_file(root / "elsewhere/info.json", "{}");
  fs::create_directory_symlink(root / "elsewhere", root / "linked");  // links do not count
  fs::create_directories(root / "a/nested/a-old");
  write_file(root / "a/nested/a-old/psyche-custody.json", "{}");

  auto ids = perch::list_perch_ids(root);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "elsewhere"}));

  auto walked = perch::walk_perches(root);
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<fs::path>{root / "a", root / "a/nested/a-psyche", root / "a/nested/a-w1",
                                           root / "b/nested/b-w1", root / "elsewhere"}));

  EXPECT_EQ(
      perch::nested_with_custody(root, "a"),
      (std::vector<std::pair<fs::path, bool>>{
          {root / "a/nested/a-old", true}, {root / "a/nested/a-psyche", false}, {root / "a/nested/a-w1", false}}));
  EXPECT_TRUE(perch::list_perch_ids(root / "missing").empty());
  EXPECT_TRUE(perch::walk_perches(root / "missing").empty());
}

TEST(Perch, Activity) {
  TempDir d;
  const fs::path dir = d.path();
  struct Case {
    bool idle_marker;
    const char* file;
    std::optional<std::uint64_t> since;
  };
  const Case cases[] = {
      {true, "idle 42", 42},           {false, "idle 42", std::nullopt}, {false, "busy 5", 5},
      {true, "busy 5", std::nullopt},  {true, "idle", std::nullopt},     {true, "idle x", std::nullopt},
      {true, "idle -3", std::nullopt}, {true, "", std::nullopt},         {true, "  idle   7 \n", 7},
  };
  for (const auto& c : cases) {
    if (c.idle_marker)
      write_file(dir / ".idle", "");
    else
      fs::remove(dir / ".idle");
    write_file(dir / ".activity", c.file);
    EXPECT_EQ(perch::read_activity(dir), (perch::Activity{c.idle_marker, c.since})) << c.file << " " << c.idle_marker;
    EXPECT_EQ(perch::has_idle_marker(dir), c.idle_marker);
    EXPECT_EQ(perch::activity_word(dir), c.idle_marker ? "idle" : "busy");
  }
  fs::remove(dir / ".idle");
  perch::write_activity(dir, false, 1234);
  EXPECT_EQ(read_file(dir / ".activity"), "busy 1234");
  EXPECT_EQ(perch::read_activity(dir), (perch::Activity{false, 1234}));
  fs::remove(dir / ".activity");
  EXPECT_EQ(perch::read_activity(dir), (perch::Activity{false, std::nullopt}));
}

TEST(Perch, BoundaryEcho) {
  ScopedHome home;
  auto dir = *perch::perch_dir("x");
  fs::create_directories(dir);
  EXPECT_EQ(perch::take_boundary_echo(dir), std::nullopt);
  perch::write_boundary_echo(dir, "first\n");
  perch::write_boundary_echo(dir, "second");  // a pending echo is kept
  EXPECT_EQ(perch::read_boundary_echo("x"), "first");
  EXPECT_FALSE(fs::exists(dir / ".boundary-echo"));
  write_file(dir / ".boundary-echo", " \n\n ");
  EXPECT_EQ(perch::take_boundary_echo(dir), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / ".boundary-echo"));
}

}  // namespace
}  // namespace kiv::test

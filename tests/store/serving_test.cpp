#include "store/node/serving.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "store/mechanics/uuid4.hpp"
#include "support/support.hpp"

namespace kiv::serving {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using K = ServedKind;

// A directory of source files and a registry to register them in.
struct Sources {
  TempDir tmp;
  ServingRegistry reg;
  fs::path file(const std::string& rel) const {
    fs::create_directories((tmp.path() / rel).parent_path());
    write_file(tmp.path() / rel, "x");
    return tmp.path() / rel;
  }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(tmp.path() / rel);
    return tmp.path() / rel;
  }
  std::string add(const fs::path& p, std::optional<std::string_view> name = std::nullopt) {
    auto e = register_source(reg, p, name, "test", 1);
    EXPECT_TRUE(e) << e.error().text();
    return e ? e->served_name : "";
  }
};

std::string error_text(const std::expected<void, Error>& r) { return r ? "<ok>" : r.error().text(); }

// ---- The document ----

TEST(Serving, MissingDocumentIsEmptyAndSavesWithEmptyContainers) {
  TempDir tmp;
  const fs::path path = tmp.path() / "serve" / "registry";
  auto reg = load_registry_at(path);
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, ServingRegistry{});
  EXPECT_FALSE(fs::exists(tmp.path() / "serve"));
  ASSERT_TRUE(save_registry_at(*reg, path));
  EXPECT_EQ(read_file(path), "{\n  \"schema_version\": 1,\n  \"entries\": [],\n  \"next_suffix\": {},\n"
                             "  \"name_owners\": {}\n}");
}

TEST(Serving, DanglingLinkIsNotAnEmptyRegistry) {
  TempDir tmp;
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "registry");
  auto reg = load_registry_at(tmp.path() / "registry");
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().not_found());
}

TEST(Serving, DocumentShapeIsStrict) {
  TempDir tmp;
  const fs::path path = tmp.path() / "registry";
  const char* bad[] = {
      R"({"schema_version":1,"entries":[],"next_suffix":{},"name_owners":{},"extra":1})",
      R"({"schema_version":1,"entries":[],"next_suffix":{}})",
      R"({"schema_version":1,"entries":[{"id":"i","kind":"socket","path":"/a","served_name":"a","registered_at_ms":1}],"next_suffix":{},"name_owners":{}})",
      R"({"schema_version":1,"entries":[],"next_suffix":{},"name_owners":{"a":{"path":"/a","kind":"file","x":1}}})",
      "",
  };
  write_file(path, R"({"schema_version":1,"schema_version":1,"entries":[],"next_suffix":{},"name_owners":{}})");
  EXPECT_EQ(load_registry_at(path).error().text(), "duplicate field `schema_version` at line 1 column 36");
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write_file(path, text);
    auto reg = load_registry_at(path);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().kind, ioerr::Kind::InvalidData);
  }
}

TEST(Serving, OptionalEntryKeysWriteAsNullAndFalse) {
  TempDir tmp;
  const fs::path path = tmp.path() / "registry";
  write_file(path, R"({"schema_version":1,"entries":[{"id":"i","kind":"file","path":"/a/f","served_name":"f",)"
                   R"("registered_at_ms":3}],"next_suffix":{"f":1},"name_owners":{"f":{"path":"/a/f","kind":"file"}}})");
  auto reg = load_registry_at(path);
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_FALSE(reg->entries[0].short_alias);
  ASSERT_TRUE(save_registry_at(*reg, path));
  EXPECT_NE(read_file(path)->find("\"ttl_ms\": null,\n      \"audience\": null,\n      \"origin\": null,\n"
                                  "      \"adapter\": null,\n      \"short_alias\": false\n"),
            std::string::npos);
}

// A sound registry with one file entry 'report.html' owned by /src/report.html.
ServingRegistry sound() {
  ServingRegistry r;
  r.entries.push_back(ServedEntry{"id-1", K::File, "/src/report.html", "report.html", 1});
  r.next_suffix["report.html"] = 1;
  r.name_owners["report.html"] = NameOwner{"/src/report.html", K::File};
  return r;
}

TEST(Serving, ValidationMessages) {
  struct Case {
    const char* what;
    void (*spoil)(ServingRegistry&);
    const char* message;
  };
  const Case cases[] = {
      {"schema 2", [](ServingRegistry& r) { r.schema_version = 2; }, "unsupported serving registry schema"},
      {"counter 0", [](ServingRegistry& r) { r.next_suffix["report.html"] = 0; }, "invalid serving allocation counter"},
      {"counter without owner", [](ServingRegistry& r) { r.next_suffix["other"] = 1; },
       "invalid serving allocation counter"},
      {"unsafe counter key", [](ServingRegistry& r) { r.next_suffix["a/b"] = 1; }, "invalid serving allocation counter"},
      {"unsafe history name", [](ServingRegistry& r) { r.name_owners["a:b"] = {"/x", K::File}; },
       "invalid historical served name or source"},
      {"relative history source", [](ServingRegistry& r) { r.name_owners["report.html"].path = "src/r"; },
       "invalid historical served name or source"},
      {"history with low counter",
       [](ServingRegistry& r) {
         r.name_owners["report~2.html"] = {"/y", K::File};
         r.next_suffix["report.html"] = 2;
       },
       "served-name history is missing its allocation counter"},
      {"history ~0", [](ServingRegistry& r) { r.name_owners["report~0.html"] = {"/y", K::File}; },
       "served-name history is missing its allocation counter"},
      {"history without tilde", [](ServingRegistry& r) { r.name_owners["report-2.html"] = {"/y", K::File}; },
       "served-name history is missing its allocation counter"},
      {"adapter name unsafe",
       [](ServingRegistry& r) {
         r.entries[0].adapter = "a b";
         r.entries[0].kind = K::Dir;
       },
       "adapter name must be a single safe path segment"},
      {"adapter root elsewhere",
       [](ServingRegistry& r) {
         r.entries[0].adapter = "viewer";
         r.entries[0].path = "/h/adapters/other/web";
       },
       "inconsistent adapter served root"},
      {"duplicate served name", [](ServingRegistry& r) { r.entries.push_back(r.entries[0]), r.entries[1].id = "id-2"; },
       "inconsistent serving registry entry"},
      {"duplicate id",
       [](ServingRegistry& r) {
         r.entries.push_back(ServedEntry{"id-1", K::File, "/src/b", "b", 1});
         r.name_owners["b"] = {"/src/b", K::File};
         r.next_suffix["b"] = 1;
       },
       "inconsistent serving registry entry"},
      {"duplicate path",
       [](ServingRegistry& r) {
         r.entries.push_back(ServedEntry{"id-2", K::File, "/src//report.html/", "b", 1});
         r.name_owners["b"] = {"/src/report.html", K::File};
         r.next_suffix["b"] = 1;
       },
       "inconsistent serving registry entry"},
      {"empty id", [](ServingRegistry& r) { r.entries[0].id.clear(); }, "inconsistent serving registry entry"},
      {"owner of another kind", [](ServingRegistry& r) { r.name_owners["report.html"].kind = K::Dir; },
       "inconsistent serving registry entry"},
      {"file with adapter", [](ServingRegistry& r) {
         r.entries[0].adapter = "viewer";
         r.entries[0].path = r.name_owners["report.html"].path = "/h/adapters/viewer/web";
       },
       "inconsistent serving registry entry"},
      {"short alias without adapter", [](ServingRegistry& r) { r.entries[0].short_alias = true; },
       "inconsistent serving registry entry"},
      {"short alias on a route word",
       [](ServingRegistry& r) {
         r.entries = {ServedEntry{"id-1", K::Dir, "/h/adapters/viewer/web", "Docs", 1, {}, {}, {}, "viewer", true}};
         r.name_owners = {{"Docs", NameOwner{"/h/adapters/viewer/web", K::Dir}}};
         r.next_suffix = {{"Docs", 1}};
       },
       "inconsistent serving registry entry"},
  };
  ASSERT_EQ(error_text(validate_registry(sound())), "<ok>");
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServingRegistry r = sound();
    c.spoil(r);
    auto v = validate_registry(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.message);
    EXPECT_EQ(v.error().kind, ioerr::Kind::InvalidData);
    // Neither saved nor loaded.
    EXPECT_EQ(error_text(save_registry_at(r, tmp.path() / "r")), c.message);
    EXPECT_FALSE(fs::exists(tmp.path() / "r"));
  }
}

TEST(Serving, HistoryExplainedByItsCounter) {
  ServingRegistry r = sound();
  r.name_owners["report~2.html"] = {"/y", K::File};
  r.next_suffix["report.html"] = 3;
  EXPECT_EQ(error_text(validate_registry(r)), "<ok>");
}

TEST(Serving, SaveRefusesPathsThatAreNotUtf8) {
  TempDir tmp;
  ServingRegistry r = sound();
  r.entries[0].path = r.name_owners["report.html"].path = "/src/\xff";
  auto s = save_registry_at(r, tmp.path() / "r");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ioerr::Kind::InvalidData);
}

TEST(Serving, TakeEntryPrefersServedName) {
  ServingRegistry r = sound();
  r.entries.push_back(ServedEntry{"report.html", K::File, "/src/b", "b", 1});
  auto taken = take_entry(r, "report.html");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "id-1");
  EXPECT_TRUE(r.name_owners.contains("report.html"));
  EXPECT_EQ(take_entry(r, "report.html")->served_name, "b");  // now by id
  EXPECT_FALSE(take_entry(r, "nothing"));
  EXPECT_TRUE(r.entries.empty());
}

// ---- Names and URLs ----

TEST(Serving, NameRules) {
  for (const char* ok : {"a", "my docs", " a ", "r\u00e9sum\u00e9.pdf", "~x"}) EXPECT_TRUE(is_safe_served_name(ok)) << ok;
  for (const char* bad : {"", "  ", "\u3000", ".", "..", "a/b", "a:b", "a\\b", "a\x01", "a\x7f", "a\u0085", "\xff"}) {
    EXPECT_FALSE(is_safe_served_name(bad)) << bad;
  }
  EXPECT_EQ(split_extension("report.html"), (std::pair<std::string, std::string>{"report", ".html"}));
  EXPECT_EQ(split_extension("archive.tar.gz"), (std::pair<std::string, std::string>{"archive.tar", ".gz"}));
  EXPECT_EQ(split_extension(".profile"), (std::pair<std::string, std::string>{".profile", ""}));
  EXPECT_EQ(split_extension("notes"), (std::pair<std::string, std::string>{"notes", ""}));
  EXPECT_TRUE(is_normalized_absolute("/a/b"));
  EXPECT_FALSE(is_normalized_absolute("a/b"));
  EXPECT_FALSE(is_normalized_absolute("/a/../b"));
  EXPECT_FALSE(is_normalized_absolute("/a/./b"));
  EXPECT_TRUE(paths_equal("/a/b", "/a//b/"));
  EXPECT_TRUE(paths_equal("/a/b", "\\a\\b"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/B"));
}

TEST(Serving, Urls) {
  EXPECT_EQ(url_encode("a b/\u00fc~"), "a%20b%2F%C3%BC~");
  const ServedEntry file{"i", K::File, "/n", "notes.txt", 1};
  const ServedEntry dir{"i", K::Dir, "/d", "my docs", 1};
  const ServedEntry web{"i", K::Dir, "/h/adapters/viewer/web", "guide", 1, {}, {}, {}, "viewer", true};
  EXPECT_EQ(node_base_url("Desk", 5474), "http://localhost:5474/desk");
  EXPECT_EQ(node_base_url("\u00c9T\u00c9", 1), "http://localhost:1/%C3%A9t%C3%A9");
  EXPECT_EQ(entry_url("Desk", 5474, file), "http://localhost:5474/desk/f/notes.txt");
  EXPECT_EQ(entry_url("Desk", 5474, dir), "http://localhost:5474/desk/f/my%20docs/");
  EXPECT_EQ(entry_url("Desk", 5474, web), "http://localhost:5474/desk/a/viewer/");
  EXPECT_EQ(short_alias_url("Desk", 5474, web), "http://localhost:5474/desk/guide/");
  EXPECT_EQ(short_alias_url("Desk", 5474, file), std::nullopt);
}

// ---- Registration ----

TEST(Serving, SamePathTwiceIsTheSameEntry) {
  Sources s;
  const auto p = s.file("a/report.html");
  auto first = register_source(s.reg, p, std::nullopt, "one", 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(uuid4::is_uuid4(first->id));
  EXPECT_EQ(first->origin, "one");
  EXPECT_EQ(first->kind, K::File);
  auto again = register_source(s.reg, p, "other-name", "two", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(s.reg.entries.size(), 1u);
}

TEST(Serving, CollisionsGetNumberedNames) {
  Sources s;
  const auto x = s.file("x/report.html"), y = s.file("y/report.html"), z = s.file("z/report.html");
  EXPECT_EQ(s.add(x), "report.html");
  EXPECT_EQ(s.add(y), "report~1.html");
  EXPECT_EQ(s.add(z), "report~2.html");
  EXPECT_EQ(s.reg.next_suffix.at("report.html"), 3u);
  EXPECT_EQ(error_text(validate_registry(s.reg)), "<ok>");
}

TEST(Serving, NamesStayWithTheirSources) {
  Sources s;
  const auto x = s.file("x/report.html"), y = s.file("y/report.html"), z = s.file("z/report.html");
  EXPECT_EQ(s.add(x), "report.html");
  EXPECT_EQ(s.add(y), "report~1.html");
  ASSERT_TRUE(take_entry(s.reg, "report~1.html"));
  EXPECT_EQ(s.add(z), "report~2.html");  // Y's name stays Y's
  EXPECT_EQ(s.add(y), "report~1.html");
  const auto old_id = s.reg.entries[0].id;
  ASSERT_TRUE(take_entry(s.reg, "report.html"));
  const auto w = s.file("w/report.html");
  EXPECT_EQ(s.add(w), "report~3.html");
  auto back = register_source(s.reg, x, std::nullopt, std::nullopt, 9);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->served_name, "report.html");
  EXPECT_NE(back->id, old_id);
  EXPECT_EQ(error_text(validate_registry(s.reg)), "<ok>");
}

TEST(Serving, OwnLowestNumberedNameComesBack) {
  Sources s;
  const auto p = s.file("p/report.html");
  s.reg.name_owners["report.html"] = {"/other/report.html", K::File};
  s.reg.name_owners["report~4.html"] = {p.string(), K::File};
  s.reg.name_owners["report~2.html"] = {p.string(), K::File};
  s.reg.name_owners["report~02.html"] = {p.string(), K::File};
  s.reg.next_suffix["report.html"] = 5;
  auto a = allocate_served_name(s.reg, "report.html", p.string(), K::File);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Allocation{"report~2.html", 5}));
}

TEST(Serving, NumberedVariantSkipsNamesOfOthers) {
  Sources s;
  EXPECT_EQ(s.add(s.file("a/report.html")), "report.html");
  EXPECT_EQ(s.add(s.file("b/report~1.html")), "report~1.html");
  EXPECT_EQ(s.add(s.file("c/report.html")), "report~2.html");
  EXPECT_EQ(s.add(s.file("a/notes")), "notes");
  EXPECT_EQ(s.add(s.file("b/notes")), "notes~1");
  EXPECT_EQ(s.add(s.file("a/.profile")), ".profile");
  EXPECT_EQ(s.add(s.file("b/.profile")), ".profile~1");
  EXPECT_EQ(s.add(s.file("a/archive.tar.gz")), "archive.tar.gz");
  EXPECT_EQ(s.add(s.file("b/archive.tar.gz")), "archive.tar~1.gz");
  EXPECT_EQ(s.add(s.dir("docs"), "my docs"), "my docs");
  EXPECT_EQ(s.reg.entries.back().kind, K::Dir);
  EXPECT_EQ(error_text(validate_registry(s.reg)), "<ok>");
}

TEST(Serving, CounterExhausted) {
  Sources s;
  EXPECT_EQ(s.add(s.file("a/r")), "r");
  s.reg.next_suffix["r"] = std::numeric_limits<std::uint64_t>::max();
  auto e = register_source(s.reg, s.file("b/r"), std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "served-name suffix counter exhausted");
  EXPECT_EQ(e.error().kind, ioerr::Kind::Other);
}

TEST(Serving, RegistrationRefusals) {
  Sources s;
  const auto f = s.file("a/f");
  struct Case {
    std::string path;
    std::optional<std::string_view> name;
    const char* message;
  };
  const Case cases[] = {
      {"relative/f", std::nullopt, "served source must be an absolute, lexically normalized path"},
      {f.string() + "/../f", std::nullopt, "served source must be an absolute, lexically normalized path"},
      {f.string(), "", "invalid served name"},
      {f.string(), "  ", "invalid served name"},
      {f.string(), ".", "invalid served name"},
      {f.string(), "..", "invalid served name"},
      {f.string(), "a/b", "invalid served name"},
      {f.string(), "a:b", "invalid served name"},
      {f.string(), "a\\b", "invalid served name"},
      {"/", std::nullopt, "invalid served name"},
      {"/dev/null", std::nullopt, "served source must be a regular file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = s.reg;
    auto e = register_source(s.reg, c.path, c.name, std::nullopt, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.message);
    EXPECT_EQ(s.reg, before);
  }
  auto missing = register_source(s.reg, s.tmp.path() / "none", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_TRUE(s.reg.next_suffix.empty());
}

TEST(Serving, AdapterRoots) {
  Sources s;
  const auto viewer = s.dir("home/adapters/viewer/web");
  auto plain = register_adapter_root(s.reg, viewer, "viewer", std::nullopt, 1);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->served_name, "viewer");
  EXPECT_EQ(plain->adapter, "viewer");
  EXPECT_FALSE(plain->short_alias);
  EXPECT_EQ(s.reg.entries.back(), *plain);
  EXPECT_EQ(*register_adapter_root(s.reg, viewer, "viewer", "changed", 2), *plain);

  const auto guide = s.dir("home/adapters/guide/web");
  auto aliased = register_adapter_root(s.reg, guide, "guide", "handbook", 1);
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->served_name, "handbook");
  EXPECT_TRUE(aliased->short_alias);
  EXPECT_EQ(error_text(validate_registry(s.reg)), "<ok>");
}

TEST(Serving, AdapterRootRefusals) {
  Sources s;
  const auto viewer = s.dir("home/adapters/viewer/web");
  const auto other = s.dir("home2/adapters/viewer/web");
  const auto plain = s.dir("home/adapters/plain/web");
  s.file("home/adapters/filey/web");
  ASSERT_TRUE(register_adapter_root(s.reg, viewer, "viewer", std::nullopt, 1));
  ASSERT_TRUE(register_source(s.reg, plain, std::nullopt, std::nullopt, 1));
  struct Case {
    fs::path root;
    std::string adapter;
    std::optional<std::string_view> short_path;
    const char* message;
    ioerr::Kind kind;
  };
  const Case cases[] = {
      {viewer, "bad/name", std::nullopt, "adapter name must be a single safe path segment", ioerr::Kind::InvalidInput},
      {s.dir("home/adapters/x/web"), "y", std::nullopt,
       "adapter web root must be its core-owned adapters/<adapter>/web directory", ioerr::Kind::InvalidInput},
      {"adapters/z/web", "z", std::nullopt, "adapter web root must be its core-owned adapters/<adapter>/web directory",
       ioerr::Kind::InvalidInput},
      {s.dir("home/adapters/q/web"), "q", "BIN", "adapter.web_short_path must be a safe, non-reserved served name",
       ioerr::Kind::InvalidInput},
      {s.dir("home/adapters/q/web"), "q", "a/b", "adapter.web_short_path must be a safe, non-reserved served name",
       ioerr::Kind::InvalidInput},
      {plain, "plain", std::nullopt, "adapter web directory is already registered by another owner",
       ioerr::Kind::AlreadyExists},
      {other, "viewer", std::nullopt, "adapter already has a served root", ioerr::Kind::AlreadyExists},
      {s.tmp.path() / "home/adapters/filey/web", "filey", std::nullopt, "adapter web root must be a directory",
       ioerr::Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto before = s.reg;
    auto e = register_adapter_root(s.reg, c.root, c.adapter, c.short_path, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.message);
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_EQ(s.reg, before);
  }
}

TEST(Serving, ShortPathCheck) {
  EXPECT_TRUE(check_web_short_path("guide"));
  for (const char* bad : {"docs", "Docs", "F", "a", "m", "bin", "INSTALL", "", "x/y"}) {
    auto r = check_web_short_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "adapter.web_short_path must be a safe, non-reserved served name");
  }
}

TEST(Serving, SaveLoadRoundTrip) {
  Sources s;
  s.add(s.file("x/report.html"));
  s.add(s.file("y/report.html"));
  const fs::path path = s.tmp.path() / "serve" / "registry";
  ASSERT_TRUE(save_registry_at(s.reg, path));
  auto back = load_registry_at(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s.reg);
}

}  // namespace
}  // namespace kiv::serving

// Command templates: the placeholder scans, strict and lenient filling, word
// splitting, argument vectors, program resolution, the adapter and read
// keys, the tilde and the idle-translation argument vector.
#include "runtime/adapter/template.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/manifest_support.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::string missing(const std::string& key, const std::string& command) {
  return "no value for substitution key {" + key + "} in command: " + command;
}

TEST(AdapterTemplate, ErrorTexts) {
  struct Case {
    RuntimeError error;
    std::string text;
  };
  const Case cases[] = {
      {RuntimeError::missing_key("k", "run {k}"), "no value for substitution key {k} in command: run {k}"},
      {RuntimeError::empty_command(), "command template produced an empty command"},
      {RuntimeError::no_such_role("notif"), "manifest declares no [session.notif] role"},
      {RuntimeError::spawn(platform::sys_error("exec tool", ENOENT)),
       "failed to spawn session: exec tool: No such file or directory (os error 2)"},
      {RuntimeError::timeout("sleep 5", 30s), "bounded invocation timed out after 30s (killed): sleep 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(AdapterTemplate, DurationText) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {30s, "30s"},     {2500ms, "2.5s"},      {1s + 1ns, "1.000000001s"}, {20ms, "20ms"},
      {1500us, "1.5ms"}, {100us, "100µs"},     {1234ns, "1.234µs"},        {999ns, "999ns"},
      {0ns, "0ns"},      {90s, "90s"},         {1s, "1s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text) << d.count();
}

TEST(AdapterTemplate, PlaceholderScans) {
  struct Case {
    std::string tmpl;
    Words names;
    bool unterminated;
  };
  const Case cases[] = {
      {"a {x} {y {z}", {"x", "y {z"}, false},
      {"{x} {y", {"x"}, true},
      {"}{x}", {"x"}, false},
      {"{a{b}", {"a{b"}, false},
      {"{} {a b}", {"", "a b"}, false},
      {"plain", {}, false},
      {"{", {}, true},
      {"{x}{x}", {"x", "x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(template_placeholders(c.tmpl), c.names) << c.tmpl;
    EXPECT_EQ(find_unterminated_placeholder(c.tmpl), c.unterminated) << c.tmpl;
  }
}

TEST(AdapterTemplate, FillableKeys) {
  EXPECT_TRUE(is_fillable_key("notif", "notif_body"));
  EXPECT_FALSE(is_fillable_key("self", "notif_body"));
  EXPECT_TRUE(is_fillable_key("self", "psyche_context_file"));
  EXPECT_TRUE(is_fillable_key("notif", "agent_type"));
  EXPECT_FALSE(is_catalog_key("ID"));
  EXPECT_FALSE(is_catalog_key("notif_id"));
  EXPECT_EQ(role_extra_keys("notif").size(), 4u);
  EXPECT_EQ(role_extra_keys("notif").front(), "notif_id");
  EXPECT_TRUE(role_extra_keys("Notif").empty());
  for (const char* key : {"id", "adapter_name", "adapter_dir", "session_id", "parent_session_id", "session_name",
                          "node", "subnet", "parent_pid", "psyche_context_file", "link_token", "source",
                          "agent_type"}) {
    EXPECT_TRUE(is_catalog_key(key)) << key;
  }
}

TEST(AdapterTemplate, StrictSubstitution) {
  struct Case {
    std::string tmpl;
    KeyMap keys;
    std::string want;  // the filled text, or the error text
  };
  const Case cases[] = {
      {"x{a}y", {{"a", "{b}"}, {"b", "no"}}, "x{b}y"},
      {"{a}{a} }", {{"a", "1"}}, "11 }"},
      {"run {nope}", {}, missing("nope", "run {nope}")},
      {"{}", {}, missing("", "{}")},
      {"{}", {{"", "empty"}}, "empty"},
      {"run {abcdefghijklmnopqrstuvwxyz", {}, missing("abcdefghijklmnop", "run {abcdefghijklmnopqrstuvwxyz")},
      {"run {ab", {}, missing("ab", "run {ab")},
      {"{ひらがなカタカナ漢字ひらがなカタカナ漢字", {}, missing("ひらがなカタカナ漢字ひらがなカタ", "{ひらがなカタカナ漢字ひらがなカタカナ漢字")},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = substitute_template(c.tmpl, c.keys);
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.tmpl;
  }
  auto err = substitute_template("run {nope}", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, RuntimeError::Kind::MissingKey);
  EXPECT_EQ(err.error().name, "nope");
}

TEST(AdapterTemplate, LenientSubstitution) {
  EXPECT_EQ(fill_adapter_placeholders("{adapter_dir}\\x {node} {other} {open", "D", std::nullopt, std::nullopt),
            "D\\x {node} {other} {open");
  EXPECT_EQ(fill_adapter_placeholders("{adapter_name}@{node} {{adapter_dir}", "D", "n", "host"),
            "n@host {{adapter_dir}");
  EXPECT_EQ(fill_adapter_placeholders("{ {adapter_dir}", "D", std::nullopt, std::nullopt), "{ {adapter_dir}");
  EXPECT_EQ(fill_adapter_placeholders("a{b", std::nullopt, std::nullopt, std::nullopt), "a{b");
}

TEST(AdapterTemplate, SplitWords) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"  a   b  ", {"a", "b"}},
      {"", {}},
      {" \t\n ", {}},
      {"a\"b c\"d", {"ab cd"}},
      {"x \"\" y", {"x", "", "y"}},
      {"x \"open rest  here", {"x", "open rest  here"}},
      {"C:\\dir\\tool.exe \\\\x", {"C:\\dir\\tool.exe", "\\\\x"}},
      {"it's 'one two'", {"it's", "'one", "two'"}},
      {"a\u00a0b\u3000c\u0085d", {"a", "b", "c", "d"}},
      {"é ü", {"é", "ü"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(AdapterTemplate, TemplateArgv) {
  struct Case {
    std::string tmpl;
    KeyMap keys;
    Words argv;
    std::string error;
  };
  const Case cases[] = {
      {"tool --id {id}", {{"id", "a b"}}, {"tool", "--id", "a b"}, ""},
      {"tool \"{v}\" x", {{"v", ""}}, {"tool", "", "x"}, ""},
      {"tool {v}", {{"v", "\"q\""}}, {"tool", "\"q\""}, ""},
      {"   ", {}, {}, ""},
      {"tool x {later}", {}, {}, missing("later", "tool x {later}")},
      {"tool {a b}", {{"a b", "v"}}, {}, missing("a", "tool {a b}")},
  };
  for (const auto& c : cases) {
    auto r = template_argv(c.tmpl, c.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.tmpl << ": " << r.error().text();
      EXPECT_EQ(*r, c.argv) << c.tmpl;
    } else {
      ASSERT_FALSE(r) << c.tmpl;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(AdapterTemplate, ProgramTokenResolution) {
  test::TempDir tmp;
  const fs::path d = tmp.path();
  test::write_file(d / "tool", "");
  test::write_file(d / "other.exe", "");
  test::write_file(d / "t.cmd.exe", "");
  fs::create_directories(d / "dir");
  fs::create_directories(d / "bin");
  test::write_file(d / "bin" / "t", "");
  fs::create_symlink(d / "tool", d / "link");
  const std::pair<std::string, std::string> cases[] = {
      {"tool", (d / "tool").string()},
      {"other", (d / "other.exe").string()},
      {"t.cmd", "t.cmd"},  // has an extension: no ".exe" appended
      {"dir", "dir"},      // a directory is no program
      {"link", "link"},    // nor a symbolic link
      {"bin/t", (d / "bin" / "t").string()},
      {"absent", "absent"},
      {"/bin/sh", "/bin/sh"},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(resolve_program_token(token, d), want) << token;
}

TEST(AdapterTemplate, AdapterKeysNeverOverrideTheCaller) {
  KeyMap keys{{"adapter_dir", "mine"}};
  add_adapter_keys(keys, fs::path("/x/a"), "a");
  EXPECT_EQ(keys, (KeyMap{{"adapter_dir", "mine"}, {"adapter_name", "a"}}));
  KeyMap fresh;
  add_adapter_keys(fresh, fs::path("/x/a"), std::nullopt);
  EXPECT_EQ(fresh, (KeyMap{{"adapter_dir", "/x/a"}}));
}

TEST(AdapterTemplate, TildeExpansion) {
  test::ScopedEnv home("HOME", "/home/a/");
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/a/"},  {"~/x/y", "/home/a/x/y"}, {"~\\x\\y", "/home/a/x\\y"},
      {"~user", "~user"}, {"a/~", "a/~"},           {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expand_tilde(text), want) << text;
  {
    test::ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(expand_tilde("~/x"), "~/x");
  }
  test::ScopedEnv empty("HOME", "");
  EXPECT_EQ(expand_tilde("~"), "~");
}

TEST(AdapterTemplate, ReadVariablesBecomeKeys) {
  test::ScopedEnv home("HOME", "/home/a");
  const auto m = manifest::testing::read_ok(manifest::testing::kHeader +
                                            "[env.CAPTURED]\ndirection = 'read'\n"
                                            "[env.DEFAULTED]\ndirection = 'read'\nvalue = '~/d'\n"
                                            "[env.INJECTED]\ndirection = 'inject'\nvalue = 'i'\n"
                                            "[env.KEPT]\ndirection = 'read'\nvalue = 'manifest'\n"
                                            "[env.NOTHING]\ndirection = 'read'\n");
  KeyMap keys{{"KEPT", "caller"}};
  capture_read_env(keys, m, {{"CAPTURED", "~"}, {"INJECTED", "x"}, {"KEPT", "captured"}});
  EXPECT_EQ(keys, (KeyMap{{"CAPTURED", "/home/a"}, {"DEFAULTED", "/home/a/d"}, {"KEPT", "caller"}}));
}

TEST(AdapterTemplate, IdleTranslationArgv) {
  test::TempDir tmp;
  const fs::path d = tmp.path() / "the dir";
  fs::create_directories(d / "bin");
  test::write_file(d / "tool.exe", "");
  test::write_file(d / "bin" / "t", "");
  using Binary = manifest::IdleTranslationBinary;
  struct Case {
    Binary binary;
    std::optional<fs::path> dir;
    std::optional<Words> argv;
  };
  const Case cases[] = {
      {Binary{"tool translate --dir \"{adapter_dir}\" {adapter_name} {node}", std::nullopt},
       d,
       Words{(d / "tool.exe").string(), "translate", "--dir", d.string(), "a", "{node}"}},
      // Filled before the split: an unquoted directory with a space splits.
      {Binary{"tool {adapter_dir}", std::nullopt},
       d,
       Words{(d / "tool.exe").string(), tmp.path().string() + "/the", "dir"}},
      {Binary{"   ", "bin/t"}, d, Words{(d / "bin" / "t").string()}},
      {Binary{std::nullopt, "bin/t x"}, std::nullopt, Words{"bin/t x"}},
      {Binary{"tool", std::nullopt}, std::nullopt, Words{"tool"}},
      {Binary{"\"\"", std::nullopt}, std::nullopt, Words{""}},
      {Binary{std::nullopt, " "}, d, std::nullopt},
      {Binary{}, d, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_translation_argv(c.binary, c.dir, "a"), c.argv) << c.binary.command.value_or("-");
  }
}

}  // namespace
}  // namespace kiv::runtime

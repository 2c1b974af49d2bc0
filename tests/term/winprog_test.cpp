// Windows command resolution: naming rules, the PATH and PATHEXT lists, the
// search order and the command each outcome becomes.
#include "term/winprog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "support/support.hpp"

namespace kiv::test {
namespace {

using winprog::ProgramKind;
using winprog::ResolvedCommand;
using Kind = ProgramKind::Kind;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WinProg, NamingParts) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> dir;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"tool.exe", "tool.exe", std::nullopt, "exe"},
      {"C:\\bin\\Build.CMD", "Build.CMD", "C:\\bin", "cmd"},
      {"sub/run", "run", "sub", std::nullopt},
      {"a\\b/c.Ps1", "c.Ps1", "a\\b", "ps1"},
      {".profile", ".profile", std::nullopt, std::nullopt},
      {"name.", "name.", std::nullopt, ""},
      {"dir.d/name", "name", "dir.d", std::nullopt},
      {"/run", "run", "/", std::nullopt},
      {"archive.tar.GZ", "archive.tar.GZ", std::nullopt, "gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winprog::file_name_part(c.text), c.name) << c.text;
    auto dir = winprog::directory_part(c.text);
    EXPECT_EQ(dir ? std::optional<std::string>(std::string(*dir)) : std::nullopt, c.dir) << c.text;
    EXPECT_EQ(winprog::extension_of(c.text), c.ext) << c.text;
  }
}

TEST(WinProg, ExtensionsClassifyInAnyCase) {
  EXPECT_EQ(winprog::classify_extension("x.cmd", "cmd").kind, Kind::Batch);
  EXPECT_EQ(winprog::classify_extension("x.BAT", "bat").kind, Kind::Batch);
  EXPECT_EQ(winprog::classify_extension("x.ps1", "ps1").kind, Kind::PowerShell);
  EXPECT_EQ(winprog::classify_extension("x.exe", "exe").kind, Kind::Executable);
  EXPECT_EQ(winprog::classify_extension("x.", "").kind, Kind::Executable);
  EXPECT_EQ(winprog::classify_extension("x.cmd", "cmd").path, "x.cmd");
}

TEST(WinProg, PathextList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(winprog::split_pathext(std::nullopt), (V{".COM", ".EXE", ".BAT", ".CMD"}));
  EXPECT_EQ(winprog::split_pathext("exe; ;cmd"), (V{".exe", ".cmd"}));
  EXPECT_EQ(winprog::split_pathext(" .PS1 ;;.Bat"), (V{".PS1", ".Bat"}));
  EXPECT_EQ(winprog::split_pathext(""), V{});
  {
    ScopedEnv unset("PATHEXT", std::nullopt);
    EXPECT_EQ(winprog::pathext_list(), (V{".COM", ".EXE", ".BAT", ".CMD"}));
  }
  {
    ScopedEnv bad("PATHEXT", std::string(".X\xff"));
    EXPECT_EQ(winprog::pathext_list(), (V{".COM", ".EXE", ".BAT", ".CMD"}));
  }
  ScopedEnv set("PATHEXT", "exe; ;cmd");
  EXPECT_EQ(winprog::pathext_list(), (V{".exe", ".cmd"}));
}

TEST(WinProg, PathListKeepsEmptiesAndQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(winprog::split_path_list("C:\\a;;\"C:\\b;c\";d"), (V{"C:\\a", "", "C:\\b;c", "d"}));
  EXPECT_EQ(winprog::split_path_list(""), V{""});
  {
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(winprog::path_dirs(), V{});
  }
  ScopedEnv set("PATH", "x;y");
  EXPECT_EQ(winprog::path_dirs(), (V{"x", "y"}));
}

TEST(WinProg, Join) {
  EXPECT_EQ(winprog::join("", "a.exe"), "a.exe");
  EXPECT_EQ(winprog::join("/usr/bin", "a"), "/usr/bin/a");
  EXPECT_EQ(winprog::join("/usr/bin/", "a"), "/usr/bin/a");
  EXPECT_EQ(winprog::join("C:\\tools", "a.exe"), "C:\\tools\\a.exe");
  EXPECT_EQ(winprog::join("tools", "a.exe"), "tools/a.exe");
}

TEST(WinProg, SearchOrder) {
  const std::vector<std::string> pathext{".COM", ".EXE", ".BAT", ".CMD"};
  const std::vector<std::string> dirs{"d1", "d2", ""};
  struct Case {
    std::string what;
    std::set<std::string> files;
    std::string text;
    ProgramKind want;
  };
  const Case cases[] = {
      {"an extension is classified without lookup", {}, "script.PS1", {Kind::PowerShell, "script.PS1"}},
      {"an executable extension stays as written", {}, "tool.exe", {Kind::Executable, "tool.exe"}},
      {"a name ending in a dot has an empty extension", {}, "name.", {Kind::Executable, "name."}},
      {"a batch file on PATH", {"d2/deploy.BAT"}, "deploy", {Kind::Batch, "d2/deploy.BAT"}},
      {"directories are the outer loop", {"d1/run.CMD", "d2/run.COM"}, "run", {Kind::Batch, "d1/run.CMD"}},
      {"entries in PATHEXT order within a directory",
       {"d1/run.CMD", "d1/run.EXE"},
       "run",
       {Kind::Executable, "d1/run.EXE"}},
      {"an empty PATH entry joins to the bare name", {"run.BAT"}, "run", {Kind::Batch, "run.BAT"}},
      {"a bare file only after every extension failed",
       {"d1/run", "d2/run.EXE"},
       "run",
       {Kind::Executable, "d2/run.EXE"}},
      {"a bare file without any extension", {"d2/run"}, "run", {Kind::Executable, "d2/run"}},
      {"a leading dot is no extension", {"d1/.hidden.EXE"}, ".hidden", {Kind::Executable, "d1/.hidden.EXE"}},
      {"a separator searches its own directory, never PATH",
       {"d1/run.EXE", "sub/run.CMD"},
       "sub/run",
       {Kind::Batch, "sub/run.CMD"}},
      {"a separator falls back to the text itself",
       {"d1/run.EXE", "sub/run"},
       "sub/run",
       {Kind::Executable, "sub/run"}},
      {"a separator with nothing found", {"d1/run.EXE"}, "sub/run", {}},
      {"a root path keeps its root", {"/run.BAT"}, "/run", {Kind::Batch, "/run.BAT"}},
      {"nothing found", {}, "missing", {}},
  };
  for (const Case& c : cases) {
    auto probe = [&](const std::string& p) { return c.files.contains(p); };
    EXPECT_EQ(winprog::search_pathext(c.text, dirs, pathext, probe), c.want) << c.what;
  }
}

TEST(WinProg, SeparatorSearchNeverTouchesPath) {
  std::vector<std::string> probed;
  auto probe = [&](const std::string& p) {
    probed.push_back(p);
    return false;
  };
  (void)winprog::search_pathext("sub/run", {"d1"}, {".EXE", ".CMD"}, probe);
  EXPECT_EQ(probed, (std::vector<std::string>{"sub/run.EXE", "sub/run.CMD", "sub/run"}));
}

TEST(WinProg, CommandForEachKind) {
  EXPECT_EQ(winprog::command_for({Kind::Executable, "a/x.exe"}, "x"), (ResolvedCommand{"a/x.exe", {}}));
  EXPECT_EQ(winprog::command_for({Kind::Batch, "d/deploy.BAT"}, "deploy"),
            (ResolvedCommand{"cmd.exe", {"/d", "/c", "d/deploy.BAT"}}));
  EXPECT_EQ(winprog::command_for({Kind::PowerShell, "s.ps1"}, "s.ps1"),
            (ResolvedCommand{"powershell.exe", {"-NoProfile", "-File", "s.ps1"}}));
  EXPECT_EQ(winprog::command_for({}, "missing"), (ResolvedCommand{"missing", {}}));
}

TEST(WinProg, ResolvesAgainstRealFilesAndEnvironment) {
  TempDir empty, tools;
  write_file(tools.path() / "deploy.BAT", "echo\n");
  write_file(tools.path() / "plain", "");
  std::filesystem::create_directory(tools.path() / "dir.EXE");
  ScopedEnv path("PATH", empty.path().string() + ";" + tools.path().string());
  ScopedEnv pathext("PATHEXT", std::nullopt);

  EXPECT_EQ(winprog::resolve_windows_command("deploy"),
            (ResolvedCommand{"cmd.exe", {"/d", "/c", (tools.path() / "deploy.BAT").string()}}));
  EXPECT_EQ(winprog::resolve_windows_command("plain"), (ResolvedCommand{(tools.path() / "plain").string(), {}}));
  // A directory is not a file.
  EXPECT_EQ(winprog::resolve_windows_command("dir"), (ResolvedCommand{"dir", {}}));
  EXPECT_EQ(winprog::resolve_windows_command("script.PS1"),
            (ResolvedCommand{"powershell.exe", {"-NoProfile", "-File", "script.PS1"}}));
  EXPECT_EQ(winprog::resolve_windows_command("nowhere"), (ResolvedCommand{"nowhere", {}}));
}

}  // namespace
}  // namespace kiv::test

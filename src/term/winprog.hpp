// Windows command resolution: how a Windows user expects a program name to be
// found. Batch files and PowerShell scripts cannot be started directly, so
// they are wrapped in their interpreter; a bare name is looked up along PATH
// with the extensions of PATHEXT. The answer is the program to start plus
// the arguments that go in front of the caller's own.
//
// Resolution never fails: when nothing is found the text comes back
// unchanged and the start of the process reports the failure. On Linux our
// launches use the POSIX PATH search (process::find_on_path); this module
// answers callers that need the Windows resolution itself.
//
// Both '\' and '/' separate path components. The splitting and naming
// functions are pure; `search_pathext` asks `FileProbe` whether a candidate
// exists as a file (by default the file system, relative paths from the
// working directory); `path_dirs`, `pathext_list` and
// `resolve_windows_command` also read the environment. Stateless; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::winprog {

// The extensions tried when PATHEXT is unset or not valid text.
inline constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

struct ResolvedCommand {
  std::string program;                   // the thing to start
  std::vector<std::string> prefix_args;  // placed before the caller's arguments
  bool operator==(const ResolvedCommand&) const = default;
};

// The outcome of the search: what was found and where (empty for NotFound).
struct ProgramKind {
  enum class Kind { Executable, Batch, PowerShell, NotFound };
  Kind kind = Kind::NotFound;
  std::string path;
  bool operator==(const ProgramKind&) const = default;
};

// Whether a candidate path exists as a file (not a directory).
using FileProbe = std::function<bool(const std::string& path)>;

// What follows the last separator (the whole text without one).
std::string_view file_name_part(std::string_view text);
// What precedes the last separator; none without one. When the last
// separator is the first character, the directory is that separator (the
// root), never the empty text.
std::optional<std::string_view> directory_part(std::string_view text);
// The file-name part's text after its last '.', ASCII letters lower-cased;
// none when there is no '.' or the last '.' is the first character, empty
// when the name ends in '.'.
std::optional<std::string> extension_of(std::string_view text);

// "cmd" and "bat" give Batch, "ps1" PowerShell, anything else Executable;
// `ext` is already lower case.
ProgramKind classify_extension(std::string_view path, std::string_view ext);

// A PATHEXT value (none: unset or not valid text) as its list of entries:
// split at ';', blanks trimmed, empty entries dropped, a '.' put in front of
// each entry that lacks one; order kept.
std::vector<std::string> split_pathext(std::optional<std::string_view> value);
// A PATH value split with the Windows path-list rules: at ';' outside double
// quotes, the quotes removed, empty entries kept.
std::vector<std::string> split_path_list(std::string_view value);

// PATHEXT and PATH of this process's environment, split as above; PATH
// unset gives no directories.
std::vector<std::string> pathext_list();
std::vector<std::string> path_dirs();

// The file system's answer: `path` exists and is not a directory.
bool exists_as_file(const std::string& path);

// `dir` joined with `name`: the bare name for an empty directory, else with
// the directory's own separator between them unless it ends in one.
std::string join(std::string_view dir, std::string_view name);

// The search: a text with an extension is classified as it stands (no
// lookup); otherwise the name is tried with every PATHEXT entry in each
// directory in turn (the text's own directory when it has one, else PATH),
// directories being the outer loop; then the text itself (with a separator)
// or the bare name in each PATH directory, as Executable.
ProgramKind search_pathext(std::string_view text, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& pathext, const FileProbe& probe = exists_as_file);

// The command for a search outcome: Batch through "cmd.exe /d /c", PowerShell
// through "powershell.exe -NoProfile -File", Executable as found, NotFound as
// the text given.
ResolvedCommand command_for(const ProgramKind& found, std::string_view text);

// The search over this process's PATH and PATHEXT, mapped to its command.
ResolvedCommand resolve_windows_command(std::string_view text);

}  // namespace kiv::winprog

#include "term/winprog.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/utf8.hpp"

namespace kiv::winprog {

namespace {

constexpr std::string_view kSeparators = "\\/";

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::string_view file_name_part(std::string_view text) {
  const auto sep = text.find_last_of(kSeparators);
  return sep == std::string_view::npos ? text : text.substr(sep + 1);
}

std::optional<std::string_view> directory_part(std::string_view text) {
  const auto sep = text.find_last_of(kSeparators);
  if (sep == std::string_view::npos) return std::nullopt;
  return text.substr(0, sep == 0 ? 1 : sep);
}

std::optional<std::string> extension_of(std::string_view text) {
  const std::string_view name = file_name_part(text);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ProgramKind classify_extension(std::string_view path, std::string_view ext) {
  using K = ProgramKind::Kind;
  const K kind = (ext == "cmd" || ext == "bat") ? K::Batch : ext == "ps1" ? K::PowerShell : K::Executable;
  return ProgramKind{kind, std::string(path)};
}

std::vector<std::string> split_pathext(std::optional<std::string_view> value) {
  const std::string_view text = value.value_or(kDefaultPathext);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto semi = text.find(';', start);
    const std::size_t end = semi == std::string_view::npos ? text.size() : semi;
    const std::string_view entry = trim_ascii(text.substr(start, end - start));
    if (!entry.empty()) out.push_back(entry.front() == '.' ? std::string(entry) : "." + std::string(entry));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::vector<std::string> pathext_list() {
  auto value = env_value("PATHEXT");
  if (value && !utf8::is_valid(*value)) value.reset();
  return split_pathext(value);
}

std::vector<std::string> path_dirs() {
  const auto value = env_value("PATH");
  if (!value) return {};
  return split_path_list(*value);
}

bool exists_as_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!is_separator(out.back())) {
    const auto sep = dir.find_last_of(kSeparators);
    out += sep == std::string_view::npos ? '/' : dir[sep];
  }
  out += name;
  return out;
}

ProgramKind search_pathext(std::string_view text, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& pathext, const FileProbe& probe) {
  if (const auto ext = extension_of(text)) return classify_extension(text, *ext);

  const std::string_view name = file_name_part(text);
  const auto own_dir = directory_part(text);
  const std::vector<std::string> own =
      own_dir ? std::vector<std::string>{std::string(*own_dir)} : std::vector<std::string>{};
  const std::vector<std::string>& tried = own_dir ? own : dirs;
  for (const std::string& dir : tried) {
    for (const std::string& entry : pathext) {
      std::string candidate = join(dir, std::string(name) + entry);
      if (!probe(candidate)) continue;
      return classify_extension(candidate, extension_of(candidate).value_or(""));
    }
  }

  if (own_dir) {
    if (probe(std::string(text))) return ProgramKind{ProgramKind::Kind::Executable, std::string(text)};
    return ProgramKind{};
  }
  for (const std::string& dir : dirs) {
    std::string candidate = join(dir, name);
    if (probe(candidate)) return ProgramKind{ProgramKind::Kind::Executable, std::move(candidate)};
  }
  return ProgramKind{};
}

ResolvedCommand command_for(const ProgramKind& found, std::string_view text) {
  switch (found.kind) {
    case ProgramKind::Kind::Executable:
      return ResolvedCommand{found.path, {}};
    case ProgramKind::Kind::Batch:
      return ResolvedCommand{"cmd.exe", {"/d", "/c", found.path}};
    case ProgramKind::Kind::PowerShell:
      return ResolvedCommand{"powershell.exe", {"-NoProfile", "-File", found.path}};
    case ProgramKind::Kind::NotFound:
      break;
  }
  return ResolvedCommand{std::string(text), {}};
}

ResolvedCommand resolve_windows_command(std::string_view text) {
  return command_for(search_pathext(text, path_dirs(), pathext_list()), text);
}

}  // namespace kiv::winprog

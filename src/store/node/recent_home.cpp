#include "store/node/recent_home.hpp"

#include <algorithm>
#include <iterator>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/node/perch.hpp"

namespace kiv::recent_home {

namespace fs = std::filesystem;

fs::path recent_home_path(const fs::path& dir) { return dir / "recent_home"; }

std::optional<fs::path> recent_home_projects_path(const fs::path& dir, std::string_view project_id) {
  if (!perch::is_single_component(project_id)) return std::nullopt;
  return dir / "recent_home_projects" / project_id;
}

std::vector<std::string> read_recent_home(const fs::path& file) {
  std::vector<std::string> out;
  auto text = fileio::read_file(file);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = utf8::trim(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> move_to_front(std::vector<std::string> list, std::string_view name) {
  std::erase(list, name);
  list.insert(list.begin(), std::string(name));
  if (list.size() > kMaxRecent) list.resize(kMaxRecent);
  return list;
}

void write_recent_list(const fs::path& file, const std::vector<std::string>& list) {
  (void)homedir::create_dirs(file.parent_path());
  std::string text;
  for (std::size_t i = 0; i < list.size() && i < kMaxRecent; ++i) {
    if (i > 0) text += '\n';
    text += list[i];
  }
  (void)atomic::write_atomic(file, text);
}

void write_recent_home(const fs::path& home, std::optional<std::string_view> project_id, std::string_view name) {
  std::string_view trimmed = utf8::trim(name);
  if (trimmed.empty()) return;
  std::vector<fs::path> files{recent_home_path(home)};
  if (project_id) {
    if (auto p = recent_home_projects_path(home, *project_id)) files.push_back(*p);
  }
  for (const auto& f : files) write_recent_list(f, move_to_front(read_recent_home(f), trimmed));
}

void record_recent_home(std::optional<std::string_view> project_id, std::string_view name) {
  write_recent_home(perch::home_dir(), project_id, name);
}

std::vector<std::string> collect_recent_homes(const fs::path& home, std::optional<std::string_view> project_id) {
  std::vector<std::string> names;
  if (project_id) {
    if (auto p = recent_home_projects_path(home, *project_id)) names = read_recent_home(*p);
  }
  std::ranges::move(read_recent_home(recent_home_path(home)), std::back_inserter(names));
  std::vector<std::string> out;
  for (auto& name : names) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> read_recent_homes(std::optional<std::string_view> project_id) {
  return collect_recent_homes(perch::home_dir(), project_id);
}

}  // namespace kiv::recent_home

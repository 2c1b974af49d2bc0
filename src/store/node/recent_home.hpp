// The home subnets most recently given to new endpoints, node-wide and per
// project, offered as defaults when a node holds several subnets.
//
// Lists are small text files in the home: "recent_home" and
// "recent_home_projects/<project id>", one name a line, most recent first, at
// most kMaxRecent lines, no line feed after the last. Nothing here reports a
// failure: an unreadable file is an empty list and a failed write costs only
// a suggestion. Files are replaced whole without a lock, so two processes
// recording at once may lose one choice. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::recent_home {

inline constexpr std::size_t kMaxRecent = 16;

std::filesystem::path recent_home_path(const std::filesystem::path& dir);
// None when the project id is not a single path component.
std::optional<std::filesystem::path> recent_home_projects_path(const std::filesystem::path& dir,
                                                               std::string_view project_id);

// The trimmed, non-empty lines of the file, in order.
std::vector<std::string> read_recent_home(const std::filesystem::path& file);
// The list with every entry equal to `name` removed, `name` first, cut to
// kMaxRecent entries.
std::vector<std::string> move_to_front(std::vector<std::string> list, std::string_view name);
void write_recent_list(const std::filesystem::path& file, const std::vector<std::string>& list);

// Records a choice (trimmed; a blank name changes nothing).
void write_recent_home(const std::filesystem::path& home, std::optional<std::string_view> project_id,
                       std::string_view name);
void record_recent_home(std::optional<std::string_view> project_id, std::string_view name);

// The project's list, then the node-wide names not in it.
std::vector<std::string> collect_recent_homes(const std::filesystem::path& home,
                                              std::optional<std::string_view> project_id);
std::vector<std::string> read_recent_homes(std::optional<std::string_view> project_id);

}  // namespace kiv::recent_home

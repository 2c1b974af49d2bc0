// The project index: which project each endpoint works on and which project
// each known working directory belongs to, in <home>/index/project-index.json.
//
// The daemon's index writer derives it and replaces it whole (compact JSON,
// atomic replace, no lock); any process may load it. A load tells a missing
// index from a damaged one and never repairs, rewrites or removes the file.
// Also here: the working-directory key and containment rule every user of
// the index shares, and the fingerprint of the project context branches.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::projindex {

inline constexpr std::uint32_t kSchema = 1;
inline constexpr std::string_view kIndexFile = "project-index.json";
inline constexpr std::string_view kNoSchema = "no schema field";

// How a project reference was found.
enum class ProjectSource { SessionCwd, OriginCwd, ContextRecency };

struct ProjectRefEntry {
  std::string id;
  std::string dir;  // empty when the reference does not come from a directory
  std::string display;
  std::optional<std::string> source;  // a ProjectSource text
  bool operator==(const ProjectRefEntry&) const = default;
};

struct CwdProject {
  std::string id;
  std::string display;
  bool operator==(const CwdProject&) const = default;
};

struct EndpointProject {
  std::optional<std::string> project_id;
  std::optional<std::string> display;
  std::optional<std::string> source;
  std::uint64_t updated_ms = 0;
  std::vector<ProjectRefEntry> refs;
  bool operator==(const EndpointProject&) const = default;
};

struct ProjectIndex {
  std::uint32_t schema = kSchema;
  std::uint64_t generated_ms = 0;
  std::string source_generation;
  std::map<std::string, EndpointProject> endpoints;
  std::map<std::string, CwdProject> cwds;  // keyed by subnet::normalize_cwd_key
  bool operator==(const ProjectIndex&) const = default;
};

struct ProjectIndexError {
  enum class Kind { Missing, Invalid, SchemaMismatch };
  Kind kind = Kind::Missing;
  std::string message;     // Invalid
  std::uint64_t found = 0;  // SchemaMismatch
  std::string text() const;
};

std::filesystem::path index_dir();
std::filesystem::path project_index_path();
std::expected<ProjectIndex, ProjectIndexError> load_project_index();
std::expected<ProjectIndex, ProjectIndexError> load_project_index_from(const std::filesystem::path& path);
// Creates the parent directory and replaces the file (compact JSON).
std::expected<void, ioerr::Error> save_project_index_to(const std::filesystem::path& path, const ProjectIndex& index);

// The entries, or none; the pointers borrow from `index`.
const CwdProject* cwd_project(const ProjectIndex& index, const std::filesystem::path& cwd);
const EndpointProject* endpoint_project(const ProjectIndex* index, std::string_view id);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the sorted
// "<name>:<commit>\n" of the heads whose name begins with "p-".
std::string source_generation(const std::vector<std::pair<std::string, std::string>>& heads);

bool is_false(bool flag);

}  // namespace kiv::projindex

namespace kiv::subnet {

// A path's comparison key: lossy text, '\' as '/', trailing '/' removed,
// lower-cased in full Unicode. Nothing else is normalised.
std::string normalize_cwd_key(const std::filesystem::path& path);
// True when `a` is `b` or lies under it, by their keys; never under an empty key.
bool cwd_within(const std::filesystem::path& a, const std::filesystem::path& b);
std::string_view project_source_str(projindex::ProjectSource source);

}  // namespace kiv::subnet

template <>
struct kiv::rec::Record<kiv::projindex::ProjectRefEntry> {
  using T = kiv::projindex::ProjectRefEntry;
  static constexpr std::string_view name = "ProjectRefEntry";
  static constexpr auto fields =
      std::tuple{rec::field("id", &T::id), rec::field("dir", &T::dir).or_default().skip_if_default(),
                 rec::field("display", &T::display), rec::field("source", &T::source)};
};

template <>
struct kiv::rec::Record<kiv::projindex::CwdProject> {
  using T = kiv::projindex::CwdProject;
  static constexpr std::string_view name = "CwdProject";
  static constexpr auto fields = std::tuple{rec::field("id", &T::id), rec::field("display", &T::display)};
};

template <>
struct kiv::rec::Record<kiv::projindex::EndpointProject> {
  using T = kiv::projindex::EndpointProject;
  static constexpr std::string_view name = "EndpointProject";
  static constexpr auto fields =
      std::tuple{rec::field("project_id", &T::project_id), rec::field("display", &T::display),
                 rec::field("source", &T::source), rec::field("updated_ms", &T::updated_ms).or_default(),
                 rec::field("refs", &T::refs).or_default().skip_if_default()};
};

template <>
struct kiv::rec::Record<kiv::projindex::ProjectIndex> {
  using T = kiv::projindex::ProjectIndex;
  static constexpr std::string_view name = "ProjectIndex";
  static constexpr auto fields =
      std::tuple{rec::field("schema", &T::schema),
                 rec::field("generated_ms", &T::generated_ms).or_default(),
                 rec::field("source_generation", &T::source_generation).or_default(),
                 rec::field("endpoints", &T::endpoints).or_default(),
                 rec::field("cwds", &T::cwds).or_default().skip_if_default()};
};

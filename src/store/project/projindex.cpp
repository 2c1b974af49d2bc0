#include "store/project/projindex.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"
#include "store/mechanics/textcase.hpp"

namespace kiv::projindex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectBranchPrefix = "p-";
constexpr std::size_t kGenerationBytes = 8;

ProjectIndexError invalid(std::string message) {
  return ProjectIndexError{ProjectIndexError::Kind::Invalid, std::move(message), 0};
}

}  // namespace

std::string ProjectIndexError::text() const {
  switch (kind) {
    case Kind::Missing: return "project index missing";
    case Kind::Invalid: return message;
    case Kind::SchemaMismatch: return "project index schema " + std::to_string(found) + " is not supported";
  }
  return message;
}

fs::path index_dir() { return perch::home_dir() / "index"; }

fs::path project_index_path() { return index_dir() / kIndexFile; }

std::expected<ProjectIndex, ProjectIndexError> load_project_index() {
  return load_project_index_from(project_index_path());
}

std::expected<ProjectIndex, ProjectIndexError> load_project_index_from(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (!text) {
    switch (text.error().fail) {
      case docfile::TextFail::NotFound: return std::unexpected(ProjectIndexError{});
      case docfile::TextFail::Unreadable: return std::unexpected(invalid(text.error().os.text()));
      case docfile::TextFail::NotUtf8: return std::unexpected(invalid("stream did not contain valid UTF-8"));
    }
  }
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(invalid(doc.error().text()));
  const json::Value* schema = doc->find("schema");
  const auto* number = schema != nullptr ? schema->get<std::uint64_t>() : nullptr;
  if (number == nullptr) return std::unexpected(invalid(std::string(kNoSchema)));
  if (*number != kSchema) {
    return std::unexpected(ProjectIndexError{ProjectIndexError::Kind::SchemaMismatch, {}, *number});
  }
  auto index = rec::read<ProjectIndex>(*doc);
  if (!index) return std::unexpected(invalid(index.error().text()));
  return std::move(*index);
}

std::expected<void, ioerr::Error> save_project_index_to(const fs::path& path, const ProjectIndex& index) {
  if (auto d = docfile::ensure_dir(path.parent_path()); !d) return d;
  if (auto w = atomic::write_atomic(path, rec::write_compact(index)); !w) return std::unexpected(ioerr::from_os(w.error()));
  return {};
}

const CwdProject* cwd_project(const ProjectIndex& index, const fs::path& cwd) {
  const auto it = index.cwds.find(subnet::normalize_cwd_key(cwd));
  return it == index.cwds.end() ? nullptr : &it->second;
}

const EndpointProject* endpoint_project(const ProjectIndex* index, std::string_view id) {
  if (index == nullptr) return nullptr;
  const auto it = index->endpoints.find(std::string(id));
  return it == index->endpoints.end() ? nullptr : &it->second;
}

std::string source_generation(const std::vector<std::pair<std::string, std::string>>& heads) {
  std::vector<std::string> lines;
  for (const auto& [name, commit] : heads) {
    if (name.starts_with(kProjectBranchPrefix)) lines.push_back(name + ":" + commit);
  }
  std::sort(lines.begin(), lines.end());
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  const auto digest = crypto::sha256(crypto::bytes_of(input));
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), kGenerationBytes));
}

bool is_false(bool flag) { return !flag; }

}  // namespace kiv::projindex

namespace kiv::subnet {

namespace fs = std::filesystem;

std::string normalize_cwd_key(const fs::path& path) {
  std::string text = docfile::lossy_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.ends_with('/')) text.pop_back();
  return textcase::lower(text);
}

bool cwd_within(const fs::path& a, const fs::path& b) {
  const std::string ka = normalize_cwd_key(a);
  const std::string kb = normalize_cwd_key(b);
  if (kb.empty()) return false;
  return ka == kb || (ka.starts_with(kb) && ka.size() > kb.size() && ka[kb.size()] == '/');
}

std::string_view project_source_str(projindex::ProjectSource source) {
  switch (source) {
    case projindex::ProjectSource::SessionCwd: return "session-cwd";
    case projindex::ProjectSource::OriginCwd: return "origin-cwd";
    case projindex::ProjectSource::ContextRecency: return "context-recency";
  }
  return "";
}

}  // namespace kiv::subnet

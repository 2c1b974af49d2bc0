#include "store/endpoint/rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include "platform/error.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::rename {

namespace fs = std::filesystem;

namespace {

RenameError err(RenameError::Kind kind, std::string value) { return RenameError{kind, std::move(value)}; }

// Moves `from` to `to` unless something exists at `to` (RENAME_NOREPLACE,
// so an entry that appeared after the checks is never replaced).
std::expected<void, RenameError> move_no_replace(const fs::path& from, const fs::path& to) {
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: check, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)))
      errno = EEXIST;
    else
      rc = ::rename(from.c_str(), to.c_str());
  }
  if (rc == 0) return {};
  auto e = platform::sys_error("rename " + from.string() + " to " + to.string());
  return std::unexpected(err(RenameError::Kind::Io, e.text()));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::string RenameError::text() const {
  switch (kind) {
    case Kind::NoPerch: return "no perch for: " + value;
    case Kind::AlreadyExists: return "perch already exists: " + value;
    case Kind::Live: return "perch is live (stop it first): " + value;
    case Kind::Io: return "perch rename io: " + value;
    case Kind::InvalidId: return value;
  }
  return value;
}

std::vector<std::pair<fs::path, std::string>> nested_children(const fs::path& perch, std::string_view id) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(perch / perch::kNestedDir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    std::string name = docfile::name_text(it->path());
    if (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '-')
      out.emplace_back(it->path(), name.substr(id.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, info::Error> set_record_id(const fs::path& dir, std::string_view id) {
  if (!info::read_info_json(dir)) return {};
  // Read again inside the lock, so a change made meanwhile is kept.
  return info::modify_info_locked(dir, [&](info::InfoJson& r) { r.id = std::string(id); });
}

std::expected<std::vector<std::string>, RenameError> rename_perch(const fs::path& root, std::string_view old_id,
                                                                  std::string_view new_id) {
  for (auto id : {old_id, new_id}) {
    if (auto ok = perch::check_id(id); !ok)
      return std::unexpected(err(RenameError::Kind::InvalidId, ok.error().text()));
  }
  fs::path old_dir = root / old_id;
  if (!is_dir(old_dir)) return std::unexpected(err(RenameError::Kind::NoPerch, std::string(old_id)));
  fs::path new_dir = root / new_id;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(new_dir, ec)))
    return std::unexpected(err(RenameError::Kind::AlreadyExists, std::string(new_id)));
  if (info::is_online(old_dir)) return std::unexpected(err(RenameError::Kind::Live, std::string(old_id)));
  for (const auto& [child, suffix] : nested_children(old_dir, old_id)) {
    if (info::is_online(child)) return std::unexpected(err(RenameError::Kind::Live, docfile::name_text(child)));
  }

  if (auto r = move_no_replace(old_dir, new_dir); !r) return std::unexpected(r.error());
  if (auto r = set_record_id(new_dir, new_id); !r) return std::unexpected(err(RenameError::Kind::Io, r.error().text()));
  std::vector<std::string> ids{std::string(new_id)};
  for (const auto& [child, suffix] : nested_children(new_dir, old_id)) {
    std::string name = std::string(new_id) + suffix;
    fs::path moved = child.parent_path() / name;
    if (auto r = move_no_replace(child, moved); !r) return std::unexpected(r.error());
    if (auto r = set_record_id(moved, name); !r) return std::unexpected(err(RenameError::Kind::Io, r.error().text()));
    ids.push_back(std::move(name));
  }
  return ids;
}

}  // namespace kiv::rename

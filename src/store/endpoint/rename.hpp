// Endpoint rename: moving a top-level perch to a new id, together with the
// perches of its companion and workers in its "nested" directory, and
// correcting the `id` of every moved record.
//
// All refusals (no perch, target taken, a live endpoint or live nested child,
// an id the address rules refuse) come before anything changes. After that a
// failure is reported as Io and not rolled back: the tree is left as far as
// the rename got, and a later rename starts from what is on disk. The move of
// the perch itself never replaces an entry that appeared at the new name
// meanwhile. Records are changed under their own locks. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/endpoint/info.hpp"

namespace kiv::rename {

struct RenameError {
  enum class Kind { NoPerch, AlreadyExists, Live, Io, InvalidId };
  Kind kind = Kind::Io;
  std::string value;  // the id, or the underlying error's text

  std::string text() const;
};

// The ids that exist afterwards: the new id first, then the renamed nested
// children in sorted order.
std::expected<std::vector<std::string>, RenameError> rename_perch(const std::filesystem::path& root,
                                                                  std::string_view old_id, std::string_view new_id);
// The directories under <perch>/nested named "<id>-<suffix>", as (path,
// "-<suffix>"), sorted; empty when "nested" cannot be read.
std::vector<std::pair<std::filesystem::path, std::string>> nested_children(const std::filesystem::path& perch,
                                                                           std::string_view id);
// Sets the `id` of the directory's record; no readable record is success.
std::expected<void, info::Error> set_record_id(const std::filesystem::path& dir, std::string_view id);

}  // namespace kiv::rename

// The attachment store: the subnets this node is detached from. The node
// stays a member of every subnet it joined, but takes no part in a detached
// one. `attachment.json` in the home's `identity` directory, pretty JSON
// {"detached": [...]}, names in ascending byte order without repeats.
//
// Loading never fails: a missing document is the empty store (attached to
// every subnet); one that cannot be read or parsed is set aside with a
// notice (so the next save cannot wipe it) and reads as empty. Saving
// replaces the document atomically. `set_detached_at` changes one name under
// the lock file "<document>.lock" (flock) from load to save, so concurrent
// changes lose nothing; a plain load, change and save cycle takes no lock.
// Any thread or process.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::attachment {

inline constexpr std::string_view kAttachmentFile = "attachment.json";

struct AttachmentStore {
  std::vector<std::string> detached;  // sorted, each name once
  bool operator==(const AttachmentStore&) const = default;
};

std::filesystem::path attachment_path();
AttachmentStore load_attachment_store();
AttachmentStore load_attachment_store_from(const std::filesystem::path& path);
std::expected<void, ioerr::Error> save_attachment_store(const AttachmentStore& store);
std::expected<void, ioerr::Error> save_attachment_store_to(const AttachmentStore& store,
                                                           const std::filesystem::path& path);

// Load, `set_detached` and save (when it changed) under the lock; the change.
std::expected<bool, ioerr::Error> set_detached_at(const std::filesystem::path& path, std::string_view subnet,
                                                  bool detached);

bool is_detached(const AttachmentStore& store, std::string_view subnet);
// Adds (true) or removes (false) the name; true when the set changed.
bool set_detached(AttachmentStore& store, std::string_view subnet, bool detached);
AttachmentStore store_from_names(std::vector<std::string> names);

// Removes from `subnets` every record whose `name` is detached, keeping the
// order of the rest.
template <class SubnetRecord>
void retain_attached(const AttachmentStore& store, std::vector<SubnetRecord>& subnets) {
  std::erase_if(subnets, [&](const SubnetRecord& s) { return is_detached(store, s.name); });
}

}  // namespace kiv::attachment

template <>
struct kiv::rec::Record<kiv::attachment::AttachmentStore> {
  using T = kiv::attachment::AttachmentStore;
  static constexpr std::string_view name = "AttachmentStore";
  static constexpr auto fields = std::tuple{rec::field("detached", &T::detached).or_default()};
};

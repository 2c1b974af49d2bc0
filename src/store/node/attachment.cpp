#include "store/node/attachment.hpp"

#include "platform/flock.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::attachment {

namespace fs = std::filesystem;

fs::path attachment_path() { return perch::identity_dir() / kAttachmentFile; }

AttachmentStore store_from_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return AttachmentStore{std::move(names)};
}

AttachmentStore load_attachment_store_from(const fs::path& path) {
  return store_from_names(storedoc::load<AttachmentStore>(path).detached);
}

AttachmentStore load_attachment_store() { return load_attachment_store_from(attachment_path()); }

std::expected<void, ioerr::Error> save_attachment_store_to(const AttachmentStore& store, const fs::path& path) {
  if (auto w = storedoc::save(store_from_names(store.detached), path); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

std::expected<void, ioerr::Error> save_attachment_store(const AttachmentStore& store) {
  return save_attachment_store_to(store, attachment_path());
}

std::expected<bool, ioerr::Error> set_detached_at(const fs::path& path, std::string_view subnet, bool detached) {
  if (auto d = docfile::ensure_dir(path.parent_path()); !d) return std::unexpected(d.error());
  fs::path lock_file = path;
  lock_file += ".lock";
  auto lock = flock::lock_path(lock_file);
  if (!lock) return std::unexpected(ioerr::from_os(lock.error()));
  AttachmentStore store = load_attachment_store_from(path);
  if (!set_detached(store, subnet, detached)) return false;
  if (auto saved = save_attachment_store_to(store, path); !saved) return std::unexpected(saved.error());
  return true;
}

bool is_detached(const AttachmentStore& store, std::string_view subnet) {
  return std::binary_search(store.detached.begin(), store.detached.end(), subnet);
}

bool set_detached(AttachmentStore& store, std::string_view subnet, bool detached) {
  auto& set = store.detached;
  const auto at = std::lower_bound(set.begin(), set.end(), subnet);
  const bool present = at != set.end() && *at == subnet;
  if (detached == present) return false;
  if (detached) {
    set.insert(at, std::string(subnet));
  } else {
    set.erase(at);
  }
  return true;
}

}  // namespace kiv::attachment

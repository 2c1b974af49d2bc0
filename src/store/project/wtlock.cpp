#include "store/project/wtlock.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "platform/homedir.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/mechanics/textcase.hpp"

namespace kiv::wtlock {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameDigestBytes = 8;

}  // namespace

fs::path lock_path(const fs::path& base, const fs::path& worktree) {
  std::error_code ec;
  fs::path canon = fs::canonical(worktree, ec);
  if (ec) canon = worktree;
  auto digest = crypto::sha256(crypto::bytes_of(textcase::lower(canon.native())));
  std::string name = enc::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), kNameDigestBytes));
  return base / "kiv-wt-locks" / (name + ".lock");
}

std::chrono::milliseconds lock_wait_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultWait;
  std::string_view t = utf8::trim(*value);
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return kDefaultWait;
  constexpr std::uint64_t kMaxMs = std::chrono::milliseconds::max().count();
  return std::chrono::milliseconds(ms > kMaxMs ? kMaxMs : ms);
}

std::chrono::milliseconds lock_wait() {
  const char* v = std::getenv("KIV_TEST_WT_LOCK_WAIT_MS");
  if (v == nullptr || !docfile::valid_utf8(v)) return kDefaultWait;
  return lock_wait_from(std::string_view(v));
}

bool lock_is_held(const Error& e) { return flock::held_elsewhere(e); }

std::expected<WorktreeLock, Error> acquire_lock_until(const fs::path& base, const fs::path& worktree,
                                                      std::chrono::milliseconds bound) {
  fs::path path = lock_path(base, worktree);
  if (auto r = homedir::create_dirs(path.parent_path()); !r) return std::unexpected(r.error());
  auto file = flock::LockFile::open(path);
  if (!file) return std::unexpected(file.error());
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    auto r = file->try_lock();
    if (r) return WorktreeLock{path, std::move(*file)};
    if (!lock_is_held(r.error())) return std::unexpected(r.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= bound) {
      return std::unexpected(Error{"", ETIMEDOUT,
                                   "WORKTREE_LOCK_TIMEOUT: " + path.string() + " not acquired after " +
                                       std::to_string(elapsed.count()) + "ms (bound " + std::to_string(bound.count()) +
                                       "ms) for worktree " + worktree.string()});
    }
    // Polling is the protocol here: the holder may be any process.
    std::this_thread::sleep_for(std::min(kPollInterval, bound - elapsed));
  }
}

std::expected<WorktreeLock, Error> acquire_worktree_lock(const fs::path& base, const fs::path& worktree) {
  return acquire_lock_until(base, worktree, lock_wait());
}

}  // namespace kiv::wtlock
